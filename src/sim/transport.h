// SPDX-License-Identifier: MIT
// How adapters are published where a host finds them: one Transport per
// place (a POSIX device directory, Windows device interfaces over named
// pipes), one PublishedLink per adapter. The device model sees only the
// HostLink side of a link; whoever publishes the adapter holds the rest.
#ifndef KORLIN_SIM_TRANSPORT_H_
#define KORLIN_SIM_TRANSPORT_H_

#include <chrono>
#include <memory>
#include <string>

#include "sim/host_link.h"
#include "sim/virtual_bus.h"

namespace korlin::sim {

class PublishedLink : public HostLink {
 public:
  // Makes the adapter present, its pipes ready for a host. False, with
  // *error when given, when it cannot be published.
  virtual bool Publish(std::string* error) = 0;
  // The adapter's interface path, as the host's discovery reports it.
  virtual const std::string& Path() const = 0;
  // True once a host holds both pipes the adapter sends on. A host's open
  // returns before the adapter has taken its connections, so what the
  // adapter sends right after an open can otherwise go to nobody.
  virtual bool WaitForHost(std::chrono::milliseconds timeout) const = 0;
  // Host connections on a pipe now.
  virtual int Connections(PipeRole pipe) const = 0;
  // Stops offering one pipe, as a driver that lacks it; Replug offers it
  // again.
  virtual void Withdraw(PipeRole pipe) = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // A link for the adapter called `name`, not yet published. A host gives
  // adapters device indices in the order of their names.
  virtual std::unique_ptr<PublishedLink> NewLink(const std::string& name, HostLinkModel& model) = 0;
  // The device root a POSIX host is pointed at (KORLIN_DEVICE_DIR), or
  // empty where the host finds adapters otherwise.
  virtual std::string DeviceRoot() const = 0;
  // What lets buses of this place reach other processes; empty for buses
  // of this process only.
  virtual VirtualBus::RemoteFactory CrossProcessBuses() const { return {}; }
};

// This system's transport in a place of its own that nothing else uses
// and that goes with it: a fresh device directory under $TMPDIR (or /tmp)
// on POSIX, registrations unique to this process on Windows. nullptr when
// it cannot be made.
std::unique_ptr<Transport> PrivateTransport();

}  // namespace korlin::sim

#endif  // KORLIN_SIM_TRANSPORT_H_
