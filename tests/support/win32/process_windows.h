// SPDX-License-Identifier: MIT
// Finding a window of this process by its class: every program on a
// wineserver shares the desktop, so a plain FindWindowA may find another's.
#ifndef KORLIN_TESTS_SUPPORT_WIN32_PROCESS_WINDOWS_H_
#define KORLIN_TESTS_SUPPORT_WIN32_PROCESS_WINDOWS_H_

#include <windows.h>

namespace korlin::test::win32 {

// The first top-level window of the class that belongs to this process.
HWND FindOwnWindow(const char* className);

// Whether the class is registered for the process's main module.
bool ClassRegistered(const char* className);

// Retrieves and dispatches this thread's messages until done() holds, for at
// most ten seconds; the last done().
template <typename Done>
bool PumpMessagesUntil(Done done) {
  for (int turn = 0; turn < 1000 && !done(); ++turn) {
    MsgWaitForMultipleObjects(0, nullptr, /*waitAll=*/FALSE, /*milliseconds=*/10, QS_ALLINPUT);
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
  }
  return done();
}

}  // namespace korlin::test::win32

#endif  // KORLIN_TESTS_SUPPORT_WIN32_PROCESS_WINDOWS_H_
