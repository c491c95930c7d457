// SPDX-License-Identifier: MIT
// The adapter's 19-byte frame on the frame pipes:
//   0-3 time stamp (LE), 4 status (0 = data frame), 5 extra byte,
//   6 flags (bits 0-3 length, 4-5 channel, 6 remote, 7 extended),
//   7-10 identifier (LE, shifted left by 3 when extended, by 5 when standard),
//   11-18 data.
#ifndef KORLIN_FRAMES_DEVICE_FRAME_H_
#define KORLIN_FRAMES_DEVICE_FRAME_H_

#include <cstdint>

#include "korlin.h"

namespace korlin {

constexpr std::uint32_t kDeviceFrameSize = 19;

// Status codes of status frames (byte 4 not 0) that change the channel's
// error record; the others are queued and change nothing.
enum StatusCode : std::uint8_t {
  kStatusOverrun = KORLIN_STATUS_RX_OVERRUN,
  kStatusWarning = KORLIN_STATUS_ERROR_WARNING,
  kStatusPassive = KORLIN_STATUS_ERROR_PASSIVE,
  kStatusArbitrationLost = KORLIN_STATUS_ARBITRATION_LOST,
  kStatusBusError = KORLIN_STATUS_BUS_ERROR,
  kStatusOverrunToo = KORLIN_STATUS_ADAPTER_OVERRUN,  // reported as an overrun, as 0xE1 is
};

// The outgoing frame; bytes 0-4 are zero.
void EncodeDeviceFrame(const CanFrame& frame, std::uint32_t channel, std::uint8_t* out);

// The channel of a device frame, 0 or 1: bit 4 of the flags (the channel
// field modulo 2).
constexpr std::uint8_t kChannelFlag = 0x10;
constexpr std::uint32_t DeviceFrameChannel(const std::uint8_t* in) {
  return (in[6] & kChannelFlag) ? 1 : 0;
}

// Every byte pattern decodes; every field of the record is written.
CanFrame DecodeDeviceFrame(const std::uint8_t* in, std::uint32_t* channel);

// What DecodeDeviceFrames saw of the transfer: when oneDataRun, it held at
// least one frame and every frame is a data frame of `channel`.
struct DecodedTransfer {
  bool oneDataRun;
  std::uint32_t channel;
};

// Decodes n frames standing back to back, as DecodeDeviceFrame does each:
// the frame path's one call per transfer.
DecodedTransfer DecodeDeviceFrames(const std::uint8_t* in, std::uint32_t n, CanFrame* out);

// Applies a decoded status frame to the channel's error record.
void ApplyStatusFrame(ErrorInfo& record, const CanFrame& frame);

}  // namespace korlin

#endif  // KORLIN_FRAMES_DEVICE_FRAME_H_
