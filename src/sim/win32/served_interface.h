// SPDX-License-Identifier: MIT
// One adapter interface served by this process itself, end to end under
// Wine: the SetupAPI registration, the link from its device name to the
// named-pipe file system and the pipes behind it.
#ifndef KORLIN_SIM_WIN32_SERVED_INTERFACE_H_
#define KORLIN_SIM_WIN32_SERVED_INTERFACE_H_

#include <string>

#include "sim/win32/device_interface.h"
#include "sim/win32/pipe_link.h"
#include "sim/win32/pipe_server.h"

namespace korlin::sim {

class ServedInterface {
 public:
  // Registers the device ROOT\KORLINSIM\<instance> with one interface whose
  // reference string (and pipe name) is `reference`, and links it; absent
  // and unserved until Plug(). Interfaces are enumerated in the order of
  // their instance names.
  ServedInterface(std::string instance, std::string reference, PipeServer::Options options,
                  PipeServer::Callbacks callbacks = {});
  // Under names no other registration on the wineserver uses (UniqueName),
  // and plugged: registered, linked, served and present.
  explicit ServedInterface(PipeServer::Options options = {}, PipeServer::Callbacks callbacks = {});
  ServedInterface(const ServedInterface&) = delete;
  ServedInterface& operator=(const ServedInterface&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return device_.path(); }
  const std::string& instance() const { return instance_; }
  const std::string& reference() const { return reference_; }
  DeviceInterface& device() { return device_; }
  PipeServer& pipes() { return pipes_; }
  const PipeServer& pipes() const { return pipes_; }

  // Unplug: absent from the enumeration, then every pipe closed. Plug: served
  // and back, at the same path.
  bool Unplug();
  bool Plug();

 private:
  std::string instance_;
  std::string reference_;
  DeviceInterface device_;
  PipeLink link_;
  PipeServer pipes_;
  bool ok_ = false;
};

}  // namespace korlin::sim

#endif  // KORLIN_SIM_WIN32_SERVED_INTERFACE_H_
