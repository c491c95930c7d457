// SPDX-License-Identifier: MIT

#include "sim/win32/served_interface.h"

namespace korlin::sim {

// Ties the registration, the link and the pipe server into one unit. The members are built in
// declaration order, because the link needs the device's name. Plugging and unplugging then order
// the pipes against the device's presence.
ServedInterface::ServedInterface(std::string instance, std::string reference,
                                 PipeServer::Options options, PipeServer::Callbacks callbacks)
    : instance_(std::move(instance)),
      reference_(std::move(reference)),
      device_(instance_, reference_),
      link_(device_.DeviceName()),
      pipes_(reference_, options, std::move(callbacks)) {
  ok_ = device_.ok() && link_.ok();
}

ServedInterface::ServedInterface(PipeServer::Options options, PipeServer::Callbacks callbacks)
    : ServedInterface(UniqueName("dev"), UniqueName("sim"), options, std::move(callbacks)) {
  ok_ = ok_ && Plug();
}

bool ServedInterface::Unplug() {
  bool absent = device_.SetPresent(false);
  pipes_.Stop();
  return absent;
}

// Pipes listen before the device appears, so a failed Start() leaves it unannounced.
bool ServedInterface::Plug() { return pipes_.Start() && device_.SetPresent(true); }

}  // namespace korlin::sim
