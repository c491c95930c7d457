#include "frames/device_frame.h"

#include <cstring>

#include "little_endian.h"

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

// Every field of `frame` is written, straight into its place.
inline void DecodeInto(const std::uint8_t* in, CanFrame& frame, std::uint32_t* channel) {
  const std::uint8_t flags = in[6];
  const bool extended = (flags & kExtendedFlag) != 0;
  frame.canId = ReadU32(in + 7) >> IdShift(extended);
  frame.timestamp = ReadU32(in);
  frame.hasTimestamp = 1;
  frame.sendMode = 0;
  frame.isRemote = (flags & kRemoteFlag) ? 1 : 0;
  frame.isExtended = extended ? 1 : 0;
  frame.length = flags & 0x0F;
  std::memcpy(frame.data, in + 11, 8);
  frame.statusCode = in[4];
  frame.statusData = in[5];
  frame.spare = 0;
  *channel = (flags >> 4) & 1;  // the channel field (bits 4-5) modulo 2
}

}  // namespace

CanFrame DecodeDeviceFrame(const std::uint8_t* in, std::uint32_t* channel) {
  CanFrame frame;
  DecodeInto(in, frame, channel);
  return frame;
}

void DecodeDeviceFrames(const std::uint8_t* in, std::uint32_t n, CanFrame* out,
                        std::uint32_t* channels) {
  for (std::uint32_t i = 0; i < n; ++i) DecodeInto(in + i * kDeviceFrameSize, out[i], &channels[i]);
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
