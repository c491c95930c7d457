// The named mutex that claims a device index, and the execution state.
#include <windows.h>

#include "dll/platform/platform.h"

namespace korlin::platform {

Handle CreateNamedMutex(const char* name, bool* alreadyExists) {
  // The last error speaks only of a name that existed; clear it so that a
  // stale value cannot pass for one.
  ::SetLastError(ERROR_SUCCESS);
  HANDLE mutex = ::CreateMutexA(/*attributes=*/nullptr, /*initialOwner=*/FALSE, name);
  if (alreadyExists != nullptr) {
    *alreadyExists = mutex != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS;
  }
  return mutex != nullptr ? mutex : kNoHandle;
}

void RequestSystemAwake() { ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED); }

}  // namespace korlin::platform
