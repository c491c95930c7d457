// SPDX-License-Identifier: MIT
// What the library tests see differently on each system: how the library's
// claim on a device index shows from outside, and whether the control
// request of an open reaches the adapter.
#ifndef KORLIN_TESTS_LIBRARY_HOST_SYSTEM_H_
#define KORLIN_TESTS_LIBRARY_HOST_SYSTEM_H_

#include <cstdint>

namespace korlin::test {

struct HostSystem {
  // True when the library holds no claim on device index d (the named
  // mutex "VEXKORLIN%d").
  static bool ClaimIsFree(std::uint32_t d);

  // On Windows the control request is a DeviceIoControl on a pipe, which
  // fails before it gets to the adapter.
  static const bool kControlRequestReachesAdapter;
};

}  // namespace korlin::test

#endif  // KORLIN_TESTS_LIBRARY_HOST_SYSTEM_H_
