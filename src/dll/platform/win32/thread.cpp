// SPDX-License-Identifier: MIT
// Threads through the C run-time's _beginthreadex, so that the run-time's
// per-thread state is set up and released with each thread.
#include <process.h>
#include <windows.h>

#include <new>

#include "dll/platform/platform.h"

namespace korlin::platform {

namespace {

// _beginthreadex calls a __stdcall function (on x86 another convention than
// the entry's): a trampoline of that convention calls the entry with its
// argument, and frees the record that carries both.
struct EntryCall {
  ThreadEntry entry;
  void* argument;
};

unsigned __stdcall CallEntry(void* start) {
  const EntryCall call = *static_cast<EntryCall*>(start);
  delete static_cast<EntryCall*>(start);
  return call.entry(call.argument);
}

// Unloading cannot wait for the library's threads (that would be under the
// loader lock), so the first thread pins the module: from then on it stays
// mapped until the process ends, and no thread of it ever runs unmapped code.
void PinModule() {
  static const bool pinned = [] {
    HMODULE module = nullptr;
    return ::GetModuleHandleExW(
               GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
               reinterpret_cast<LPCWSTR>(&PinModule), &module) != FALSE;
  }();
  (void)pinned;
}

}  // namespace

Handle StartThread(ThreadEntry entry, void* argument, ThreadPriority priority) {
  PinModule();
  if (entry == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return kNoHandle;
  }
  auto* call = new (std::nothrow) EntryCall{entry, argument};
  if (call == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return kNoHandle;
  }
  auto thread = reinterpret_cast<HANDLE>(::_beginthreadex(
      /*security=*/nullptr, /*stackSize=*/0, &CallEntry, call, CREATE_SUSPENDED,
      /*threadId=*/nullptr));
  if (thread == nullptr) {
    delete call;
    return kNoHandle;
  }
  ::SetThreadPriority(thread, priority == ThreadPriority::kAboveNormal
                                  ? THREAD_PRIORITY_ABOVE_NORMAL
                                  : THREAD_PRIORITY_NORMAL);
  if (::ResumeThread(thread) == static_cast<DWORD>(-1)) {
    // A thread that never ran holds nothing yet, so ending it is safe.
    DWORD error = ::GetLastError();
    ::TerminateThread(thread, /*exitCode=*/1);
    ::CloseHandle(thread);
    delete call;
    ::SetLastError(error);
    return kNoHandle;
  }
  return thread;
}

void Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace korlin::platform
