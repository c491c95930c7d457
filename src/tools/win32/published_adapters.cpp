#include "tools/published_adapters.h"

namespace korlin::tools {

// SetupAPI's interface paths are the library's business: nothing to show.
PublishedAdapters ListPublishedAdapters() { return {}; }

}  // namespace korlin::tools
