// SPDX-License-Identifier: MIT
// Small helpers the tests, benchmarks and fuzz targets share: bytes as hex
// text, and the channel configuration most of them start from.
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

// A frame-in transfer of `count` device frames of 19 bytes, each with its
// place in the transfer as its time stamp and `flags` as its flags byte
// (channel 0 and a data length, say): more than 64 of them make a transfer
// longer than the library's read.
inline std::vector<std::uint8_t> NumberedDeviceFrames(std::uint32_t count, std::uint8_t flags) {
  std::vector<std::uint8_t> transfer;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t frame[19] = {};
    frame[0] = static_cast<std::uint8_t>(i);
    frame[6] = flags;
    transfer.insert(transfer.end(), frame, frame + sizeof frame);
  }
  return transfer;
}

// The fields of a channel configuration a test chooses; the rest as most
// tests start: 500 kbit/s at 16 MHz (BTR0 0x00, BTR1 0x1C), normal mode, a
// single filter passing every frame.
struct ConfigFields {
  std::uint32_t acceptCode = 0;
  std::uint32_t acceptMask = 0xFFFFFFFF;
  std::uint8_t filterMode = 1;
  std::uint8_t workMode = 0;
  std::uint8_t btr0 = 0x00;
  std::uint8_t btr1 = 0x1C;
};

inline ChannelConfig TestConfig(const ConfigFields& fields = {}) {
  ChannelConfig config{};
  config.acceptCode = fields.acceptCode;
  config.acceptMask = fields.acceptMask;
  config.filterMode = fields.filterMode;
  config.workMode = fields.workMode;
  config.btr0 = fields.btr0;
  config.btr1 = fields.btr1;
  return config;
}

}  // namespace korlin::test

#endif  // KORLIN_TESTS_SUPPORT_TEST_RECORDS_H_
