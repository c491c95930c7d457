// SPDX-License-Identifier: MIT
// Handles, events and waits over the Win32 kernel objects.
#include <windows.h>

#include "dll/platform/platform.h"

namespace korlin::platform {

static_assert(kErrorInvalidHandle == ERROR_INVALID_HANDLE &&
              kErrorBrokenPipe == ERROR_BROKEN_PIPE &&
              kErrorAlreadyExists == ERROR_ALREADY_EXISTS &&
              kErrorNoMoreItems == ERROR_NO_MORE_ITEMS &&
              kErrorOperationAborted == ERROR_OPERATION_ABORTED &&
              kErrorIoIncomplete == ERROR_IO_INCOMPLETE && kErrorIoPending == ERROR_IO_PENDING);

std::uint32_t LastError() { return ::GetLastError(); }

// INVALID_HANDLE_VALUE is also the pseudo-handle of the current process, so
// it must never reach a Win32 call: a wait on it would never end.
bool CloseHandle(Handle handle) {
  if (!IsValid(handle)) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return ::CloseHandle(handle) != FALSE;
}

Handle NewEvent(bool manualReset) {
  HANDLE event = ::CreateEventA(/*attributes=*/nullptr, manualReset ? TRUE : FALSE,
                                /*initialState=*/FALSE, /*name=*/nullptr);
  return event != nullptr ? event : kNoHandle;
}

bool SetEvent(Handle event) {
  if (!IsValid(event)) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return ::SetEvent(event) != FALSE;
}

bool SetEventDeferringWake(Handle event) { return SetEvent(event); }

void WakeDeferred() {}

bool ResetEvent(Handle event) {
  if (!IsValid(event)) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return ::ResetEvent(event) != FALSE;
}

WaitResult WaitFor(Handle object, std::uint32_t timeoutMs) {
  if (!IsValid(object)) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return WaitResult::kFailed;
  }
  static_assert(kInfinite == INFINITE);
  switch (::WaitForSingleObject(object, timeoutMs)) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignalled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    default:
      return WaitResult::kFailed;
  }
}

}  // namespace korlin::platform
