// SPDX-License-Identifier: MIT

#include "sim/acceptance_filter.h"

namespace korlin::sim {

namespace {

bool Matches(std::uint32_t value, std::uint32_t code, std::uint32_t mask, std::uint32_t used) {
  return ((value ^ code) & ~mask & used) == 0;
}

}  // namespace

bool AcceptanceFilter::Passes(const BusFrame& f) const {
  const std::uint32_t rtr = f.remote ? 1 : 0;
  const std::size_t len = f.DataLength();
  if (singleFilter) {
    if (f.extended) {
      // ID.28..ID.0 in bits 31-3, RTR in bit 2.
      const std::uint32_t value = (f.id << 3) | (rtr << 2);
      return Matches(value, code, mask, 0xFFFFFFFCu);
    }
    // ID.10..ID.0 in bits 31-21, RTR bit 20, data 1 in bits 15-8, data 2 in 7-0.
    std::uint32_t value = (f.id << 21) | (rtr << 20);
    std::uint32_t used = 0xFFF00000u;
    if (len >= 1) {
      value |= static_cast<std::uint32_t>(f.data[0]) << 8;
      used |= 0x0000FF00u;
    }
    if (len >= 2) {
      value |= f.data[1];
      used |= 0x000000FFu;
    }
    return Matches(value, code, mask, used);
  }
  if (f.extended) {
    // Both filters compare ID.28..ID.13: filter 1 in ACR0/ACR1, filter 2 in ACR2/ACR3.
    const std::uint32_t top = f.id >> 13;
    return Matches(top << 16, code, mask, 0xFFFF0000u) || Matches(top, code, mask, 0x0000FFFFu);
  }
  // Filter 1: ACR0, ACR1 bits 7-4 (ID.2..0, RTR), data 1 split over the low
  // nibbles of ACR1 (high half) and ACR3 (low half).
  std::uint32_t value1 = (f.id << 21) | (rtr << 20);
  std::uint32_t used1 = 0xFFF00000u;
  if (len >= 1) {
    value1 |= (static_cast<std::uint32_t>(f.data[0] >> 4) << 16) | (f.data[0] & 0x0Fu);
    used1 |= 0x000F000Fu;
  }
  // Filter 2: ACR2, ACR3 bits 7-4.
  const std::uint32_t value2 = (f.id << 5) | (rtr << 4);
  return Matches(value1, code, mask, used1) || Matches(value2, code, mask, 0x0000FFF0u);
}

}  // namespace korlin::sim
