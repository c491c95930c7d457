// SPDX-License-Identifier: MIT
// Suspend and resume notifications through the hidden "PowerHelperWnd"
// window, created in the loading thread. Its messages, and with them the
// callbacks, run when that thread retrieves its messages.
#include "dll/platform/power_notifications.h"

#include <windows.h>

namespace korlin::platform {
namespace {

constexpr char kWindowClass[] = "PowerHelperWnd";

// What the window's GWLP_USERDATA points at while notifications run.
PowerCallbacks registered{};

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* callbacks =
      reinterpret_cast<const PowerCallbacks*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
  // Zero while the window is being created and after the stop.
  if (callbacks == nullptr) return ::DefWindowProcA(window, message, wParam, lParam);
  if (message == WM_POWERBROADCAST && wParam == PBT_APMSUSPEND) {
    if (callbacks->suspend != nullptr) callbacks->suspend(callbacks->context);
    return 1;
  }
  if (message == WM_POWERBROADCAST && wParam == PBT_APMRESUMESUSPEND) {
    if (callbacks->resume != nullptr) callbacks->resume(callbacks->context);
    return 1;
  }
  return ::DefWindowProcA(window, message, wParam, lParam);
}

// A class of this name left by an earlier load that could not unregister it
// would send the new window's messages into code that is no longer mapped.
bool ClassUsesThisProcedure(HINSTANCE instance) {
  WNDCLASSEXA info{};
  info.cbSize = sizeof(info);
  return ::GetClassInfoExA(instance, kWindowClass, &info) && info.lpfnWndProc == &WindowProcedure;
}

}  // namespace

void StartPowerNotifications(const PowerCallbacks& callbacks, void** windowSlot) {
  if (windowSlot != nullptr) *windowSlot = nullptr;
  registered = callbacks;
  HINSTANCE instance = ::GetModuleHandleA(/*moduleName=*/nullptr);
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.style = 0;
  windowClass.lpfnWndProc = &WindowProcedure;
  windowClass.cbClsExtra = 0;
  windowClass.cbWndExtra = 0;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kWindowClass;
  ::RegisterClassExA(&windowClass);
  if (!ClassUsesThisProcedure(instance)) {
    ::UnregisterClassA(kWindowClass, instance);
    ::RegisterClassExA(&windowClass);
    if (!ClassUsesThisProcedure(instance)) return;
  }
  HWND window =
      ::CreateWindowExA(/*extendedStyle=*/0, kWindowClass, /*title=*/kWindowClass, /*style=*/0,
                        /*x=*/0, /*y=*/0, /*width=*/0, /*height=*/0, /*parent=*/nullptr,
                        /*menu=*/nullptr, /*instance=*/nullptr, /*parameter=*/instance);
  if (window == nullptr) return;
  if (windowSlot != nullptr) *windowSlot = window;
  ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&registered));
}

void StopPowerNotifications(void** windowSlot) {
  HINSTANCE instance = ::GetModuleHandleA(/*moduleName=*/nullptr);
  HWND window = windowSlot != nullptr ? static_cast<HWND>(*windowSlot) : nullptr;
  if (window != nullptr && ::IsWindow(window)) {
    ::SetWindowLongPtrA(window, GWLP_USERDATA, 0);
    if (::GetWindowThreadProcessId(window, /*processId=*/nullptr) == ::GetCurrentThreadId()) {
      ::DestroyWindow(window);
    } else {
      // Only the creating thread may destroy the window. Hand it to the
      // system's own procedure, taken from user32 itself rather than through
      // a stub of this module, and let it close: it is destroyed when that
      // thread next retrieves its messages, and no code of ours runs then.
      auto systemProcedure = ::GetProcAddress(::GetModuleHandleA("user32.dll"), "DefWindowProcA");
      if (systemProcedure != nullptr) {
        ::SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(systemProcedure));
      }
      ::PostMessageA(window, WM_CLOSE, /*wParam=*/0, /*lParam=*/0);
    }
  }
  if (windowSlot != nullptr) *windowSlot = nullptr;
  // So that a later load of the library registers its own procedure. Fails
  // while a window handed over above still exists; the next start sees to it.
  ::UnregisterClassA(kWindowClass, instance);
}

void DevicesOpenChanged(bool) {}

}  // namespace korlin::platform
