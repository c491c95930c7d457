// SPDX-License-Identifier: MIT

#include "sim/posix/device_directory.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/posix/bus_rendezvous.h"
#include "sim/posix/link.h"

namespace korlin::sim {

// Offers a device root as a transport: Open uses a root that stays, Temporary makes one that the
// destructor empties and removes. Both return nullptr when PrivateDirectory::OpenRoot fails. Links
// and bus factories hold shared pointers to the root, so that object lasts until the last of them
// is gone.
DeviceDirectory::DeviceDirectory(std::shared_ptr<const PrivateDirectory> root, bool temporary)
    : root_(std::move(root)), temporary_(temporary) {}

std::unique_ptr<DeviceDirectory> DeviceDirectory::Open(const std::string& root,
                                                       std::string* error) {
  std::shared_ptr<const PrivateDirectory> directory = PrivateDirectory::OpenRoot(root, error);
  if (!directory) return nullptr;
  return std::unique_ptr<DeviceDirectory>(new DeviceDirectory(std::move(directory), false));
}

std::unique_ptr<DeviceDirectory> DeviceDirectory::Temporary(std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korlin-sim-XXXXXX";
  // mkdtemp replaces the X characters in place, so from here on `pattern` is the real path.
  if (!::mkdtemp(pattern.data())) {
    if (error) *error = pattern + ": " + std::strerror(errno);
    return nullptr;
  }
  std::shared_ptr<const PrivateDirectory> directory = PrivateDirectory::OpenRoot(pattern, error);
  if (!directory) {
    ::rmdir(pattern.c_str());
    return nullptr;
  }
  return std::unique_ptr<DeviceDirectory>(new DeviceDirectory(std::move(directory), true));
}

DeviceDirectory::~DeviceDirectory() {
  if (!temporary_) return;
  // rmdir removes only an empty directory, so the contents go first.
  root_->RemoveContents();
  ::rmdir(root_->Path().c_str());
}

std::unique_ptr<PublishedLink> DeviceDirectory::NewLink(const std::string& name,
                                                        HostLinkModel& model) {
  return std::make_unique<PosixHostLink>(root_, name, model);
}

VirtualBus::RemoteFactory DeviceDirectory::CrossProcessBuses() const {
  std::shared_ptr<const PrivateDirectory> root = root_;
  // Captures the shared root, not this object, so the factory may outlive it.
  return [root](VirtualBus& bus) { return MakeBusRendezvous(bus, root); };
}

std::unique_ptr<Transport> PrivateTransport() { return DeviceDirectory::Temporary(); }

}  // namespace korlin::sim
