// SPDX-License-Identifier: MIT

#include "tests/support/win32/process_windows.h"

namespace korlin::test::win32 {

// Looks up windows and window classes of this process. The search passes each foreign window back
// to FindWindowExA, which resumes after it, until a process id matches or none is left.
HWND FindOwnWindow(const char* className) {
  HWND window = nullptr;
  while ((window = FindWindowExA(/*parent=*/nullptr, window, className, /*title=*/nullptr)) !=
         nullptr) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId()) return window;
  }
  return nullptr;
}

bool ClassRegistered(const char* className) {
  WNDCLASSEXA info{};
  info.cbSize = sizeof(info);
  return GetClassInfoExA(GetModuleHandleA(nullptr), className, &info) != FALSE;
}

}  // namespace korlin::test::win32
