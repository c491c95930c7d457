// SPDX-License-Identifier: MIT
// Little-endian reads and writes of the adapter's byte formats (packets and
// device frames), below every subsystem that parses them.
#ifndef KORLIN_LITTLE_ENDIAN_H_
#define KORLIN_LITTLE_ENDIAN_H_

#include <bit>
#include <cstdint>
#include <cstring>

namespace korlin {

constexpr std::uint16_t ReadU16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

constexpr std::uint32_t ReadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

constexpr void WriteU32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One 8-byte load or store where the host is little-endian (x86, ARM),
// byte by byte elsewhere.
inline std::uint64_t ReadU64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&value, p, 8);
  } else {
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  }
  return value;
}

inline void WriteU64(std::uint8_t* p, std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &value, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace korlin

#endif  // KORLIN_LITTLE_ENDIAN_H_
