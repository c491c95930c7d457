// SPDX-License-Identifier: MIT
// Finding the adapters and keeping each at a stable device index.
#ifndef KORLIN_TRANSPORT_DEVICE_PATHS_H_
#define KORLIN_TRANSPORT_DEVICE_PATHS_H_

#include <cstdint>

#include "dll/platform/platform.h"

namespace korlin {

constexpr std::uint32_t kPathTableEntries = 32;
constexpr std::uint32_t kPathSize = 256;

// Interface path per device index; an empty string when no adapter has it.
struct DevicePathTable {
  char entry[kPathTableEntries][kPathSize];
};

// Brings the table up to date with one enumeration of the driver's
// interfaces: vanished paths free their entries first, then new paths take
// the lowest free entries in member-index order, so a present adapter keeps
// its index. Returns false when no interface set could be had (table
// unchanged).
// Only the first 32 member indices are considered; a path of 256 characters
// or more counts as unreadable.
bool EnumerateDevices(platform::InterfaceEnumerator& enumerator, DevicePathTable& table);

// Enumerate, then open the interface path of device index d synchronously.
platform::Handle OpenControlHandle(std::uint32_t deviceIndex);

// Enumerate, then open "<path><separator><name>" for overlapped transfers.
// A composed name that does not fit 256 bytes is treated as absent.
platform::Handle OpenPipe(std::uint32_t deviceIndex, const char* name);

// Claims device index d (platform::ClaimDevice) by its mutex name
// "VEXKORLIN<d>" and, where the platform's claim needs it, the interface path
// of an enumeration ("" when no adapter has the index: no claim).
platform::Handle ClaimDeviceIndex(std::uint32_t deviceIndex, platform::Claim* claim);

// The process-wide table (tests read it).
DevicePathTable& PathTable();

}  // namespace korlin

#endif  // KORLIN_TRANSPORT_DEVICE_PATHS_H_
