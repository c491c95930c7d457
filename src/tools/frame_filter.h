// candump's receive filters, applied by korlinctl in software:
//
//   123:7FF    passes a frame when (id & mask) == (123 & mask)
//   123~7FF    passes a frame when it does not
//
// as SocketCAN compares them: the identifier carries the extended flag
// (0x80000000, set for 8-digit ids) and the remote flag (0x40000000), so a
// mask with those bits also tells the formats apart. A frame passes when any
// filter passes it; no filter passes everything.
#ifndef KORLIN_TOOLS_FRAME_FILTER_H_
#define KORLIN_TOOLS_FRAME_FILTER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "korlin.h"

namespace korlin::tools {

inline constexpr std::uint32_t kExtendedFlag = 0x80000000;
inline constexpr std::uint32_t kRemoteFlag = 0x40000000;

struct FrameFilter {
  std::uint32_t id = 0;
  std::uint32_t mask = 0;
  bool inverted = false;
  bool operator==(const FrameFilter&) const = default;
};

// "ID:MASK" or "ID~MASK", several separated by commas. Throws UsageError
// naming --filter.
std::vector<FrameFilter> ParseFrameFilters(const std::string& text);

bool Passes(const std::vector<FrameFilter>& filters, const CanFrame& frame);

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_FRAME_FILTER_H_
