/*
 * Scans a device root for entries that hold a control socket, gathers their bare names, sorts them
 * and only then builds the full paths. Where _WIN32 is defined the body drops out and the default
 * listing is returned.
 */
#include "device_directory.h"

#include <algorithm>
#include <cstdlib>

#ifndef _WIN32
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace korlin::tools {

DeviceListing ListDeviceDirectory() {
  DeviceListing listing;
#ifndef _WIN32
  const char* root = std::getenv("KORLIN_DEVICE_DIR");
  // A variable that is set but empty counts as unset.
  listing.root = root != nullptr && root[0] != '\0' ? root : "/run/korlin";
  while (listing.root.size() > 1 && listing.root.back() == '/') listing.root.pop_back();
  DIR* directory = ::opendir(listing.root.c_str());
  // With readable still false, the caller can tell a root that did not open from an empty one.
  if (directory == nullptr) return listing;
  listing.readable = true;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const std::string control = listing.root + "/" + entry->d_name + "/control";
    struct stat status {};
    if (::stat(control.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(directory);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) listing.paths.push_back(listing.root + "/" + name);
#endif
  return listing;
}

}  // namespace korlin::tools
