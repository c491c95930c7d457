// Small helpers the tests share: bytes as hex text, and the channel
// configuration most tests start from.
#ifndef KORLIN_TESTS_SUPPORT_TEST_RECORDS_H_
#define KORLIN_TESTS_SUPPORT_TEST_RECORDS_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "korlin.h"

namespace korlin::test {

// "12 0E 02 00 00": bytes as upper-case hex, separated by spaces.
inline std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  char byte[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += byte;
  }
  return out;
}

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
  return Hex(bytes.data(), bytes.size());
}

// 500 kbit/s at 16 MHz (BTR0 0x00, BTR1 0x1C), single filter passing every
// frame.
inline ChannelConfig Config500k(std::uint8_t workMode = 0) {
  ChannelConfig config{};
  config.acceptMask = 0xFFFFFFFF;
  config.filterMode = 1;
  config.btr0 = 0x00;
  config.btr1 = 0x1C;
  config.workMode = workMode;
  return config;
}

}  // namespace korlin::test

#endif  // KORLIN_TESTS_SUPPORT_TEST_RECORDS_H_
