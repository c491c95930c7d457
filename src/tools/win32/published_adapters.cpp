// SPDX-License-Identifier: MIT

#include "tools/published_adapters.h"

namespace korlin::tools {

// SetupAPI's interface paths are the library's business: nothing to show.
PublishedAdapters ListPublishedAdapters() { return {}; }

// Nor does it say why an open failed.
std::string OpenFailureCause(std::uint32_t) { return {}; }
std::string UnopenedText(std::uint32_t) { return "(open elsewhere, or not answering)"; }

}  // namespace korlin::tools
