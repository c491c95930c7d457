// SPDX-License-Identifier: MIT
// Discovery over the device directory: the shared lister reads the root, and
// the member index of an adapter is its position among the names it lists.
#include <cstdio>
#include <string>
#include <vector>

#include "device_directory/device_listing.h"
#include "dll/platform/interface_enumerator.h"

namespace korlin::platform {
namespace {

class DeviceDirectory final : public InterfaceEnumerator {
 public:
  bool Begin() override {
    device_directory::Listing listing = device_directory::ListDeviceDirectory();
    if (!listing.readable) return false;
    root_ = std::move(listing.root);
    names_ = std::move(listing.adapters);
    return true;
  }

  Member Read(std::uint32_t index, char* path, std::size_t size) override {
    if (index >= names_.size()) return Member::kNoMoreItems;
    const int written = std::snprintf(path, size, "%s/%s", root_.c_str(), names_[index].c_str());
    if (written < 0 || static_cast<std::size_t>(written) >= size) return Member::kFailed;
    return Member::kFound;
  }

  // The listing's lstat of `control` is the probe. Its outcome changes
  // nothing, and a connect would make every enumeration wait on a driver
  // that no longer accepts.
  void Probe(const char*) override {}

  void End() override { names_.clear(); }

 private:
  std::string root_;
  std::vector<std::string> names_;
};

}  // namespace

// Never destroyed, so an enumeration at process exit finds it intact.
InterfaceEnumerator& DefaultInterfaceEnumerator() {
  static auto* const enumerator = new DeviceDirectory;
  return *enumerator;
}

const char kPipeSeparator = '/';

}  // namespace korlin::platform
