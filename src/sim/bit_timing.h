// SPDX-License-Identifier: MIT
// Bit rate of an SJA1000 clocked at 16 MHz from its bus timing registers.
#ifndef KORLIN_SIM_BIT_TIMING_H_
#define KORLIN_SIM_BIT_TIMING_H_

#include <cstdint>

namespace korlin::sim {

inline constexpr std::uint32_t kControllerClockHz = 16000000;

// BTR0: bits 5-0 baud rate prescaler, 7-6 jump width. BTR1: bits 3-0 TSEG1,
// 6-4 TSEG2 (each one less than its length in time quanta), bit 7 sampling.
std::uint32_t BitRateFromTiming(std::uint8_t btr0, std::uint8_t btr1);

}  // namespace korlin::sim

#endif  // KORLIN_SIM_BIT_TIMING_H_
