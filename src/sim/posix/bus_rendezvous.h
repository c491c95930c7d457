// SPDX-License-Identifier: MIT
// Buses across processes of one machine: every process on bus NAME binds a
// Unix datagram socket in <device root>/.bus/NAME/ and sends each frame it
// puts on the bus to every other socket there. No daemon: a process that
// dies leaves a socket nobody answers, which the next sender removes.
// Besides frames, each process announces how many of its channels on the bus
// acknowledge (started, not listen-only), so that a sender knows whether
// anyone on the whole bus gives the ACK bit.
#ifndef KORLIN_SIM_POSIX_BUS_RENDEZVOUS_H_
#define KORLIN_SIM_POSIX_BUS_RENDEZVOUS_H_

#include <memory>
#include <string>

#include "sim/posix/private_directory.h"
#include "sim/virtual_bus.h"

namespace korlin::sim {

// nullptr (and *error) when the socket cannot be made, or when .bus or
// .bus/NAME is not this user's own private directory (PrivateDirectory).
std::unique_ptr<BusRemote> MakeBusRendezvous(VirtualBus& bus,
                                             std::shared_ptr<const PrivateDirectory> deviceRoot,
                                             std::string* error = nullptr);

}  // namespace korlin::sim

#endif  // KORLIN_SIM_POSIX_BUS_RENDEZVOUS_H_
