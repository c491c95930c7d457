// SPDX-License-Identifier: MIT
// Status frames (frame-in pipe, status code in byte 4) for this SJA1000-based
// adapter. Every status frame carries the extended flag, so the host clears
// only the low 3 bits of byte 7 when it forms its detail bytes; the channel
// is in flags bits 4-5 and the DLC counts the data bytes that carry values.
// The layouts are in README.md.
#ifndef KORLIN_SIM_STATUS_FRAMES_H_
#define KORLIN_SIM_STATUS_FRAMES_H_

#include <array>
#include <cstdint>

#include "sim/wire.h"

namespace korlin::sim {

struct StatusValues {
  std::uint8_t status = 0;     // status register
  std::uint8_t errorCode = 0;  // error code capture
  std::uint8_t lostAt = 0;     // arbitration lost capture
  std::uint8_t rxErrors = 0;
  std::uint8_t txErrors = 0;
  std::uint16_t lostFrames = 0;  // 0xEF: frames the adapter's buffer dropped
};

std::array<std::uint8_t, kDeviceFrameSize> MakeStatusFrame(std::uint8_t code, int channel,
                                                           std::uint32_t stamp,
                                                           const StatusValues& values);

}  // namespace korlin::sim

#endif  // KORLIN_SIM_STATUS_FRAMES_H_
