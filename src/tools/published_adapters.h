// SPDX-License-Identifier: MIT
// Where the adapters are published, as far as korlinctl can see it: on POSIX
// the device directory, through the lister the library itself uses (the
// position of a path equals the device index in a process that opened
// nothing before); on Windows nothing, the interface paths stay inside
// SetupAPI and the library.
#ifndef KORLIN_TOOLS_PUBLISHED_ADAPTERS_H_
#define KORLIN_TOOLS_PUBLISHED_ADAPTERS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace korlin::tools {

struct PublishedAdapters {
  std::string place;               // the device root; empty where there is none
  bool readable = false;           // the device root could be read
  std::vector<std::string> paths;  // interface paths, in device-index order
  // The driver that published each (korlin-usbd, korlin-sim), as the
  // adapter directory's `driver` file names it; empty where none does.
  std::vector<std::string> drivers;
  std::string ignoredText;  // one line per entry left out for safety, with the reason
};

PublishedAdapters ListPublishedAdapters();

// Why device `index` did not open, found out afterwards where the system
// shows it (on POSIX the device directory and the adapter's driver: no such
// adapter, held by another program and by whom, not accessible to this
// user, no claim possible, the driver not answering); empty on Windows.
std::string OpenFailureCause(std::uint32_t index);

// The same for `korlinctl list`'s row of a listed adapter that did not
// open: "busy (held by korlinctl 4242, user alice)", and so on.
std::string UnopenedText(std::uint32_t index);

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_PUBLISHED_ADAPTERS_H_
