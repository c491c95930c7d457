// The adapters a POSIX driver publishes in the device directory, as the
// library finds them: subdirectories of $KORLIN_DEVICE_DIR (or /run/korlin)
// that hold a socket named `control`, names starting with '.' left out,
// sorted bytewise. In a process that opened nothing before, the position in
// this list is the device index.
#ifndef KORLIN_TOOLS_DEVICE_DIRECTORY_H_
#define KORLIN_TOOLS_DEVICE_DIRECTORY_H_

#include <string>
#include <vector>

namespace korlin::tools {

struct DeviceListing {
  std::string root;
  bool readable = false;
  std::vector<std::string> paths;  // interface paths, root + "/" + name
};

// Windows has no device directory: an empty listing with an empty root.
DeviceListing ListDeviceDirectory();

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_DEVICE_DIRECTORY_H_
