#include "sim/posix/device_directory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/posix/bus_rendezvous.h"
#include "sim/posix/link.h"

namespace korlin::sim {

namespace {

void RemoveTree(const std::string& path) {
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat st;
      if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        RemoveTree(child);
      } else {
        ::unlink(child.c_str());
      }
    }
    ::closedir(d);
  }
  ::rmdir(path.c_str());
}

}  // namespace

DeviceDirectory::DeviceDirectory(std::string root, bool temporary)
    : root_(std::move(root)), temporary_(temporary) {}

std::unique_ptr<DeviceDirectory> DeviceDirectory::Open(const std::string& root,
                                                       std::string* error) {
  if (!MakeDirectories(root, 0700)) {
    if (error) *error = root + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<DeviceDirectory>(new DeviceDirectory(root, false));
}

std::unique_ptr<DeviceDirectory> DeviceDirectory::Temporary(std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korlin-sim-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    if (error) *error = pattern + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<DeviceDirectory>(new DeviceDirectory(pattern, true));
}

DeviceDirectory::~DeviceDirectory() {
  if (temporary_) RemoveTree(root_);
}

std::unique_ptr<PublishedLink> DeviceDirectory::NewLink(const std::string& name,
                                                        HostLinkModel& model) {
  return std::make_unique<PosixHostLink>(root_ + "/" + name, model);
}

VirtualBus::RemoteFactory DeviceDirectory::CrossProcessBuses() const {
  const std::string root = root_;
  return [root](VirtualBus& bus) { return MakeBusRendezvous(bus, root); };
}

std::unique_ptr<Transport> PrivateTransport() { return DeviceDirectory::Temporary(); }

}  // namespace korlin::sim
