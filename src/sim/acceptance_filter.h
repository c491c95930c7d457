// SPDX-License-Identifier: MIT
// The SJA1000 PeliCAN acceptance filter, as the adapter receives it with
// command 4: the code and mask registers ACR0..3 / AMR0..3 packed most
// significant byte first (ACR0 in bits 31-24), mask bit 1 = "don't care".
#ifndef KORLIN_SIM_ACCEPTANCE_FILTER_H_
#define KORLIN_SIM_ACCEPTANCE_FILTER_H_

#include <cstdint>

#include "sim/bus_frame.h"

namespace korlin::sim {

struct AcceptanceFilter {
  bool singleFilter = false;  // mode register AFM bit; filterMode bit 0
  std::uint32_t code = 0;
  std::uint32_t mask = 0xFFFFFFFF;  // passes everything until set

  // Data bytes that a frame does not carry (remote frames, short DLC) are
  // not compared: the controller has nothing to match them with.
  bool Passes(const BusFrame& frame) const;
};

}  // namespace korlin::sim

#endif  // KORLIN_SIM_ACCEPTANCE_FILTER_H_
