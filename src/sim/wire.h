// SPDX-License-Identifier: MIT
// Byte-level facts shared by the device model and its helpers: packet
// markers, command codes, sizes, and little-endian access.
#ifndef KORLIN_SIM_WIRE_H_
#define KORLIN_SIM_WIRE_H_

#include <cstddef>
#include <cstdint>

namespace korlin::sim {

inline constexpr std::uint8_t kCommandMarker = 0x12;
inline constexpr std::uint8_t kReplyMarker = 0x12;  // anything but the acknowledgement's 0x13
inline constexpr std::uint8_t kAckMarker = 0x13;
inline constexpr std::uint8_t kReplySuccess = 0x80;
inline constexpr std::size_t kReplySize = 16;
inline constexpr std::size_t kReplyDataSize = 12;
// The 1216 bytes of a frame-in transfer are 64 * 19, so this size and kMaxFramesPerTransfer must
// change together.
inline constexpr std::size_t kDeviceFrameSize = 19;
// The host reads 1216 bytes per frame-in transfer.
inline constexpr std::size_t kMaxFramesPerTransfer = 64;
inline constexpr int kChannelCount = 2;
inline constexpr std::uint32_t kControlCode = 0x220004;
// 65536 bytes: offsets run from 0 to 0xFFFF and fit in 16 bits, the size itself does not.
inline constexpr std::size_t kMemorySize = 0x10000;

// The codes have gaps (2, 5, 9 to 11, 16 and 17 are unnamed), hence the explicit values. With the
// fixed byte type a received byte can be cast to this enum even when it names no command.
enum CommandCode : std::uint8_t {
  kReadHardwareVersion = 1,
  kSetBitTiming = 3,
  kSetFilter = 4,
  kReadBusStatistics = 6,
  kReadMemory = 7,
  kWriteMemory = 8,
  kWriteRegister = 12,
  kReadRegister = 13,
  kStartChannel = 14,
  kResetChannel = 15,
  kReadFirmwareVersion = 18,
  kReadChannelCount = 19,
  kReadSerialNumber = 20,
  kReadHardwareType = 21,
};

// Status codes of status frames on the frame-in pipe.
enum StatusCode : std::uint8_t {
  kStatusRxOverrun = 0xE1,
  kStatusErrorWarning = 0xE2,
  kStatusErrorPassive = 0xE3,
  kStatusArbitrationLost = 0xE4,
  kStatusBusError = 0xE5,
  kStatusBufferOverrun = 0xEF,
};

// Reads byte by byte, so `p` needs no alignment: 34 12 gives 0x1234.
inline std::uint16_t GetLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would reach
// the sign bit.
inline std::uint32_t GetLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Highest byte first: 12 34 56 78 gives 0x12345678, where GetLe32 gives 0x78563412.
inline std::uint32_t GetBe32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
inline void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace korlin::sim

#endif  // KORLIN_SIM_WIRE_H_
