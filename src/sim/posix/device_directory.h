// SPDX-License-Identifier: MIT
// The POSIX transport: adapters published as subdirectories of a device
// root (PosixHostLink), and buses that reach every other process serving in
// the same root (the .bus rendezvous).
#ifndef KORLIN_SIM_POSIX_DEVICE_DIRECTORY_H_
#define KORLIN_SIM_POSIX_DEVICE_DIRECTORY_H_

#include <memory>
#include <string>

#include "sim/posix/private_directory.h"
#include "sim/transport.h"

namespace korlin::sim {

class DeviceDirectory final : public Transport {
 public:
  // Publishes in `root`, made (0700, with its parents) when missing.
  // nullptr, with *error, when it cannot be used or is not this user's
  // own (PrivateDirectory::OpenRoot).
  static std::unique_ptr<DeviceDirectory> Open(const std::string& root,
                                               std::string* error = nullptr);
  // A fresh root under $TMPDIR (or /tmp), removed with this object.
  static std::unique_ptr<DeviceDirectory> Temporary(std::string* error = nullptr);
  ~DeviceDirectory() override;
  DeviceDirectory(const DeviceDirectory&) = delete;
  DeviceDirectory& operator=(const DeviceDirectory&) = delete;

  std::unique_ptr<PublishedLink> NewLink(const std::string& name, HostLinkModel& model) override;
  std::string DeviceRoot() const override { return root_->Path(); }
  VirtualBus::RemoteFactory CrossProcessBuses() const override;

  const PrivateDirectory& Root() const { return *root_; }

 private:
  DeviceDirectory(std::shared_ptr<const PrivateDirectory> root, bool temporary);

  const std::shared_ptr<const PrivateDirectory> root_;  // shared with the links
  const bool temporary_;
};

}  // namespace korlin::sim

#endif  // KORLIN_SIM_POSIX_DEVICE_DIRECTORY_H_
