// SPDX-License-Identifier: MIT

#include "tests/library/host_system.h"

#include <string>

#include "device_directory/adapter_claim.h"
#include "device_directory/device_listing.h"

namespace korlin::test {

// korlin-usbd answers the control request itself.
#if defined(KORLIN_TESTS_OVER_USB)
const bool HostSystem::kControlRequestReachesAdapter = false;
#else
const bool HostSystem::kControlRequestReachesAdapter = true;
#endif

// The adapter's driver keeps the claim: held when the driver says so; free
// when it says so, when it does not answer, or when there is no adapter at
// the index (in a process whose library has seen no adapter come and go,
// the index is its position in the listing).
bool HostSystem::ClaimIsFree(std::uint32_t d) {
  const device_directory::Listing listing = device_directory::ListDeviceDirectory();
  if (d >= listing.adapters.size()) return true;
  const device_directory::ClaimReply reply =
      device_directory::RequestClaim(listing.PathOf(d), device_directory::kQueryRequest);
  return reply.outcome != device_directory::ClaimOutcome::kBusy;
}

}  // namespace korlin::test
