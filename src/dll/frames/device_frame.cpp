// SPDX-License-Identifier: MIT

#include "dll/frames/device_frame.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

#include "dll/base/little_endian.h"

namespace korlin {
namespace {

constexpr std::uint8_t kExtendedFlag = 0x80;
constexpr std::uint8_t kRemoteFlag = 0x40;

constexpr unsigned IdShift(bool extended) { return extended ? 3 : 5; }

}  // namespace

void EncodeDeviceFrame(const CanFrame& frame, std::uint32_t channel, std::uint8_t* out) {
  std::memset(out, 0, 5);
  out[5] = frame.sendMode;
  out[6] = static_cast<std::uint8_t>((frame.isExtended & 1) << 7 | (frame.isRemote & 1) << 6 |
                                     (channel & 3) << 4 | (frame.length & 0x0F));
  // The shift looks at the whole byte; the identifier is not masked.
  const std::uint32_t id = frame.canId << IdShift(frame.isExtended != 0);
  WriteU32(out + 7, id);
  std::memcpy(out + 11, frame.data, 8);
}

namespace {

// The record as three little-endian 64-bit words: canId and timestamp;
// hasTimestamp, sendMode, isRemote, isExtended, length and data[0-2];
// data[3-7], statusCode, statusData and spare. The record's fields read them
// back as the host's own integers only where the host is little-endian
// (x86, ARM as Linux and Windows run it).
static_assert(std::endian::native == std::endian::little,
              "the device-frame decode writes little-endian words over the record");
static_assert(sizeof(CanFrame) == 24 && offsetof(CanFrame, timestamp) == 4 &&
              offsetof(CanFrame, hasTimestamp) == 8 && offsetof(CanFrame, sendMode) == 9 &&
              offsetof(CanFrame, isRemote) == 10 && offsetof(CanFrame, isExtended) == 11 &&
              offsetof(CanFrame, length) == 12 && offsetof(CanFrame, data) == 13 &&
              offsetof(CanFrame, statusCode) == 21 && offsetof(CanFrame, statusData) == 22 &&
              offsetof(CanFrame, spare) == 23);

// Bytes 8-12 of the record for each flags byte, in the second word's place.
constexpr std::array<std::uint64_t, 256> kFlagWords = [] {
  std::array<std::uint64_t, 256> words{};
  for (std::uint32_t flags = 0; flags < 256; ++flags) {
    const std::uint64_t remote = (flags & kRemoteFlag) ? 1 : 0;
    const std::uint64_t extended = (flags & kExtendedFlag) ? 1 : 0;
    words[flags] = 1 /* hasTimestamp; sendMode 0 */ | remote << 16 | extended << 24 |
                   std::uint64_t{flags & 0x0F} << 32;
  }
  return words;
}();

// The identifier's shift for each flags byte.
constexpr std::array<std::uint8_t, 256> kIdShifts = [] {
  std::array<std::uint8_t, 256> shifts{};
  for (std::uint32_t flags = 0; flags < 256; ++flags) {
    shifts[flags] = static_cast<std::uint8_t>(IdShift((flags & kExtendedFlag) != 0));
  }
  return shifts;
}();

inline void DecodeInto(const std::uint8_t* in, CanFrame& frame) {
  const std::uint8_t flags = in[6];
  const std::uint64_t data = ReadU64(in + 11);
  const std::uint32_t id = ReadU32(in + 7) >> kIdShifts[flags];
  auto* out = reinterpret_cast<std::uint8_t*>(&frame);
  WriteU64(out, id | std::uint64_t{ReadU32(in)} << 32);
  WriteU64(out + 8, kFlagWords[flags] | data << 40);
  WriteU64(out + 16, data >> 24 | std::uint64_t{ReadU16(in + 4)} << 40);
}

}  // namespace

CanFrame DecodeDeviceFrame(const std::uint8_t* in, std::uint32_t* channel) {
  CanFrame frame;
  DecodeInto(in, frame);
  *channel = DeviceFrameChannel(in);
  return frame;
}

DecodedTransfer DecodeDeviceFrames(const std::uint8_t* in, std::uint32_t n, CanFrame* out) {
  // Noted on the way: any status code, and the flags bits set in any frame
  // and in every frame.
  std::uint8_t anyStatus = 0, anyFlags = 0, everyFlags = 0xFF;
  for (std::uint32_t i = 0; i < n; ++i, in += kDeviceFrameSize) {
    DecodeInto(in, out[i]);
    anyStatus |= in[4];
    anyFlags |= in[6];
    everyFlags &= in[6];
  }
  return {n != 0 && anyStatus == 0 && ((anyFlags ^ everyFlags) & kChannelFlag) == 0,
          (everyFlags & kChannelFlag) ? 1u : 0u};
}

void ApplyStatusFrame(ErrorInfo& record, const CanFrame& frame) {
  // The identifier field as it came, with the bits below the identifier
  // cleared.
  const std::uint32_t v = frame.canId << IdShift(frame.isExtended != 0);
  switch (frame.statusCode) {
    case kStatusOverrun:
    case kStatusOverrunToo:
      record.code = KORLIN_ERR_OVERRUN;
      break;
    case kStatusWarning:
      record.code = KORLIN_ERR_WARNING;
      break;
    case kStatusPassive:
      record.code = KORLIN_ERR_PASSIVE;
      for (int i = 0; i < 3; ++i) record.detailBytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
      break;
    case kStatusArbitrationLost:
      record.code = KORLIN_ERR_ARBITRATION_LOST;
      record.detailByte = static_cast<std::uint8_t>(v);
      break;
    case kStatusBusError:
      record.code = KORLIN_ERR_BUS;
      break;
    default:
      break;
  }
}

}  // namespace korlin
