// SPDX-License-Identifier: MIT
// The Windows transport: each adapter a device interface of its own whose
// pipes this process serves (NamedPipeHostLink). Registrations live in the
// wineserver (or the system), not in a folder, so there is no device root.
#include <memory>
#include <string>

#include "sim/transport.h"
#include "sim/win32/device_interface.h"
#include "sim/win32/named_pipe_link.h"

namespace korlin::sim {

namespace {

class NamedPipeTransport final : public Transport {
 public:
  // The instance name starts with the adapter's name, so that the host
  // enumerates adapters in the order of their names; the rest keeps it
  // apart from every other registration of this process and of others.
  std::unique_ptr<PublishedLink> NewLink(const std::string& name, HostLinkModel& model) override {
    return std::make_unique<NamedPipeHostLink>(UniqueName((name + "-").c_str()), UniqueName("sim"),
                                               model);
  }
  std::string DeviceRoot() const override { return {}; }
};

}  // namespace

std::unique_ptr<Transport> PrivateTransport() { return std::make_unique<NamedPipeTransport>(); }

}  // namespace korlin::sim
