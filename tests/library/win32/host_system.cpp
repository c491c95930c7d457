// SPDX-License-Identifier: MIT

#include <windows.h>

#include <cstdio>

#include "tests/library/host_system.h"

namespace korlin::test {

const bool HostSystem::kControlRequestReachesAdapter = false;

// The claim is a named mutex: free when creating it finds no other.
bool HostSystem::ClaimIsFree(std::uint32_t d) {
  char name[32];
  std::snprintf(name, sizeof name, "VEXKORLIN%u", static_cast<unsigned>(d));
  HANDLE mutex = CreateMutexA(/*attributes=*/nullptr, /*initialOwner=*/FALSE, name);
  const bool free = mutex != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
  if (mutex != nullptr) CloseHandle(mutex);
  return free;
}

}  // namespace korlin::test
