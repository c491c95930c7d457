// SPDX-License-Identifier: MIT

#include "tools/frame_filter.h"

#include "tools/args.h"
#include "tools/can_text.h"

namespace korlin::tools {

// Turns the comma-separated filter text into a ReceiveFilter and applies it to frames.
// ParseReceiveFilter sorts each item into the list of data filters or the merged error mask;
// Passes then tests data frames against that list and PassesErrors tests error frames against the
// mask. An empty item, such as after a trailing comma, is refused with UsageError.
ReceiveFilter ParseReceiveFilter(const std::string& text, const std::string& what) {
  ReceiveFilter filter;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string one = text.substr(start, comma - start);
    std::uint32_t mask = 0;
    if (one.size() > 1 && one[0] == '#' && ParseHexIdentifier(one.substr(1), &mask)) {
      filter.errorMask = filter.errorMask.value_or(0) | mask;
    } else {
      const std::size_t split = one.find_first_of(":~");
      FrameFilter frames;
      if (split == std::string::npos || !ParseHexIdentifier(one.substr(0, split), &frames.id) ||
          !ParseHexIdentifier(one.substr(split + 1), &frames.mask)) {
        throw UsageError(what + ": '" + one +
                         "' is not ID:MASK, ID~MASK or #ERRORMASK in hex (for example 123:7FF)");
      }
      frames.inverted = one[split] == '~';
      frames.mask &= ~kErrorFlag;
      if (split == 8) frames.id |= kExtendedFlag;  // as candump: 8 digits name an extended id
      filter.frames.push_back(frames);
    }
    if (comma == std::string::npos) return filter;
    start = comma + 1;
  }
}

bool Passes(const std::vector<FrameFilter>& filters, const SocketCanFrame& frame) {
  if (filters.empty()) return true;
  for (const FrameFilter& f : filters) {
    // Comparing with `inverted` flips the test: 123~7FF rejects 0x123 and passes 0x124.
    if (((frame.id & f.mask) == (f.id & f.mask)) != f.inverted) return true;
  }
  return false;
}

bool PassesErrors(std::uint32_t errorMask, const SocketCanFrame& errorFrame) {
  // The mask drops the flag bits, so #FFFFFFFF matches on error classes alone.
  return (errorFrame.id & errorMask & kExtendedIdMask) != 0;
}

}  // namespace korlin::tools
