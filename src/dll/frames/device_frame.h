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

// The outgoing frame; bytes 0-4 are zero.
void EncodeDeviceFrame(const CanFrame& frame, std::uint32_t channel, std::uint8_t* out);

// Every byte pattern decodes; the channel is 0 or 1 (bit 4 of the flags).
CanFrame DecodeDeviceFrame(const std::uint8_t* in, std::uint32_t* channel);

// Applies a decoded status frame to the channel's error record.
void ApplyStatusFrame(ErrorInfo& record, const CanFrame& frame);

}  // namespace korlin

#endif  // KORLIN_FRAMES_DEVICE_FRAME_H_
