// SPDX-License-Identifier: MIT
// korlinctl's side of korlin-hub (--hub [HOST:PORT]): a socketcand client
// of one bus, korlinD.C, in raw mode.
//
// Frames come with the hub's stamps (the adapter's, mapped as dump maps
// them); status reports as error frames of their error class. A transmit
// waits for the hub's word on every frame: its own copy back (the hub's
// `recv_own_msgs`, matched by content and order) once the adapter took it,
// or the hub's refusal.
#ifndef KORLIN_TOOLS_HUB_LINK_H_
#define KORLIN_TOOLS_HUB_LINK_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/args.h"
#include "tools/command_line.h"
#include "tools/channel_link.h"
#include "tools/device.h"

namespace korlin::tools {

inline constexpr std::uint16_t kHubPort = 29536;

struct HubAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = kHubPort;
};

// --hub's value, when the argument after it is one ("HOST:PORT", "[::1]:PORT"):
// takes --hub and its value out of `args` and returns the address; nothing
// when there is no --hub. Throws UsageError for a malformed port.
std::optional<HubAddress> TakeHubOption(Arguments* args);
// The option's line for --help.
OptionSpec HubOptionSpec();

// Connects and opens bus korlinD.C; throws DeviceError when the hub cannot
// be reached or refuses the bus.
std::unique_ptr<ChannelLink> HubLink(const HubAddress& hub, std::uint32_t device, int channel);

// The link of one channel for send and gen: through the hub when `hub` is
// given (the channel options are refused then), else the adapter opened
// into `device` and the channel started with `setup`.
std::unique_ptr<ChannelLink> OpenChannelLink(const std::optional<HubAddress>& hub,
                                             const ChannelRef& ref, const ChannelSetup& setup,
                                             std::unique_ptr<Device>* device);

class HubConnection;  // one socketcand connection (hub_link.cpp)

// The hub's counters of a bus (control mode's statistics).
struct HubCounters {
  std::uint64_t rxBytes = 0, rxFrames = 0, txBytes = 0, txFrames = 0;
};
class HubStatistics {
 public:
  HubStatistics(const HubAddress& hub, std::uint32_t device, int channel);  // throws DeviceError
  ~HubStatistics();
  // False when the hub closed the connection.
  bool Read(HubCounters* counters);

 private:
  std::unique_ptr<HubConnection> connection_;
};

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_HUB_LINK_H_
