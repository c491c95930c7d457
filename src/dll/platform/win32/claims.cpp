// SPDX-License-Identifier: MIT
// The named mutex that claims a device index, and the execution state.
#include <windows.h>

#include "dll/platform/platform.h"

namespace korlin::platform {

const bool kClaimUsesInterfacePath = false;

Handle ClaimDevice(const char* name, const char*, Claim* claim) {
  // The last error speaks only of a name that existed; clear it so that a
  // stale value cannot pass for one.
  ::SetLastError(ERROR_SUCCESS);
  HANDLE mutex = ::CreateMutexA(/*attributes=*/nullptr, /*initialOwner=*/FALSE, name);
  if (mutex == nullptr) {
    *claim = Claim::kUnavailable;
    return kNoHandle;
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mutex);
    *claim = Claim::kTaken;
    return kNoHandle;
  }
  *claim = Claim::kHeld;
  return mutex;
}

void RequestSystemAwake() { ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED); }

}  // namespace korlin::platform
