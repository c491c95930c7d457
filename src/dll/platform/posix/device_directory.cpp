// Discovery over the device directory: each adapter is a subdirectory of the
// device root that holds a socket named `control`.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/interface_enumerator.h"

namespace korlin::platform {
namespace {

constexpr const char* kDefaultRoot = "/run/korlin";

std::string DeviceRoot() {
  const char* root = std::getenv("KORLIN_DEVICE_DIR");
  std::string path = root != nullptr && root[0] != '\0' ? root : kDefaultRoot;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool HoldsControlSocket(int rootFd, const char* name) {
  const std::string control = std::string(name) + "/control";
  struct stat status {};
  return ::fstatat(rootFd, control.c_str(), &status, 0) == 0 && S_ISSOCK(status.st_mode);
}

// The member index of an adapter is its position among the names sorted
// bytewise (std::string compares as unsigned bytes).
class DeviceDirectory final : public InterfaceEnumerator {
 public:
  bool Begin() override {
    root_ = DeviceRoot();
    names_.clear();
    DIR* directory = ::opendir(root_.c_str());
    if (directory == nullptr) return false;
    while (const dirent* entry = ::readdir(directory)) {
      if (entry->d_name[0] != '.' && HoldsControlSocket(::dirfd(directory), entry->d_name)) {
        names_.emplace_back(entry->d_name);
      }
    }
    ::closedir(directory);
    std::sort(names_.begin(), names_.end());
    return true;
  }

  Member Read(std::uint32_t index, char* path, std::size_t size) override {
    if (index >= names_.size()) return Member::kNoMoreItems;
    const int written = std::snprintf(path, size, "%s/%s", root_.c_str(), names_[index].c_str());
    if (written < 0 || static_cast<std::size_t>(written) >= size) return Member::kFailed;
    return Member::kFound;
  }

  void Probe(const char* path) override {
    const Handle control = OpenFile(path, /*overlapped=*/false);
    if (IsValid(control)) CloseHandle(control);
  }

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
