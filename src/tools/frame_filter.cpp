#include "tools/frame_filter.h"

#include "tools/args.h"
#include "tools/can_text.h"

namespace korlin::tools {

std::vector<FrameFilter> ParseFrameFilters(const std::string& text) {
  std::vector<FrameFilter> filters;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string one = text.substr(start, comma - start);
    const std::size_t split = one.find_first_of(":~");
    FrameFilter filter;
    if (split == std::string::npos || !ParseHexIdentifier(one.substr(0, split), &filter.id) ||
        !ParseHexIdentifier(one.substr(split + 1), &filter.mask)) {
      throw UsageError("--filter: '" + one +
                       "' is not ID:MASK or ID~MASK in hex (for example 123:7FF)");
    }
    filter.inverted = one[split] == '~';
    if (split == 8) filter.id |= kExtendedFlag;  // as candump: 8 digits name an extended id
    filters.push_back(filter);
    if (comma == std::string::npos) return filters;
    start = comma + 1;
  }
}

bool Passes(const std::vector<FrameFilter>& filters, const CanFrame& frame) {
  if (filters.empty()) return true;
  const std::uint32_t id =
      frame.canId | (frame.isExtended ? kExtendedFlag : 0) | (frame.isRemote ? kRemoteFlag : 0);
  for (const FrameFilter& f : filters) {
    if (((id & f.mask) == (f.id & f.mask)) != f.inverted) return true;
  }
  return false;
}

}  // namespace korlin::tools
