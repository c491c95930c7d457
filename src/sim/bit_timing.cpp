// SPDX-License-Identifier: MIT

#include "sim/bit_timing.h"

namespace korlin::sim {

std::uint32_t BitRateFromTiming(std::uint8_t btr0, std::uint8_t btr1) {
  const std::uint32_t prescaler = 2u * ((btr0 & 0x3Fu) + 1u);
  const std::uint32_t quanta = 1u + ((btr1 & 0x0Fu) + 1u) + (((btr1 >> 4) & 0x07u) + 1u);
  return kControllerClockHz / (prescaler * quanta);
}

}  // namespace korlin::sim
