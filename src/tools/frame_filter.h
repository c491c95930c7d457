// SPDX-License-Identifier: MIT
// candump's receive filters, applied by korlinctl in software:
//
//   123:7FF    passes a data frame when (id & mask) == (123 & mask)
//   123~7FF    passes a data frame when it does not
//   #FFFFFFFF  the error classes whose error frames pass (<linux/can/error.h>)
//
// as SocketCAN compares them: the identifier carries the extended flag
// (0x80000000, set for 8-digit ids) and the remote flag (0x40000000), so a
// mask with those bits also tells the formats apart; the error flag is no
// part of a data filter. A data frame passes when any filter passes it; no
// filter passes every data frame.
#ifndef KORLIN_TOOLS_FRAME_FILTER_H_
#define KORLIN_TOOLS_FRAME_FILTER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/socketcan.h"

namespace korlin::tools {

struct FrameFilter {
  std::uint32_t id = 0;
  std::uint32_t mask = 0;
  bool inverted = false;
  bool operator==(const FrameFilter&) const = default;
};

struct ReceiveFilter {
  std::vector<FrameFilter> frames;
  std::optional<std::uint32_t> errorMask;  // absent: not given
  bool operator==(const ReceiveFilter&) const = default;
};

// "ID:MASK", "ID~MASK" or "#ERRMASK", several separated by commas; several
// error masks pass the classes of each. Throws UsageError naming `what`.
ReceiveFilter ParseReceiveFilter(const std::string& text, const std::string& what);

bool Passes(const std::vector<FrameFilter>& filters, const SocketCanFrame& frame);
bool PassesErrors(std::uint32_t errorMask, const SocketCanFrame& errorFrame);

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_FRAME_FILTER_H_
