// SPDX-License-Identifier: MIT
// The platform's source of suspend and resume notifications: the hidden
// "PowerHelperWnd" window on Windows, logind's PrepareForSleep on Linux.
#ifndef KORLIN_PLATFORM_POWER_NOTIFICATIONS_H_
#define KORLIN_PLATFORM_POWER_NOTIFICATIONS_H_

namespace korlin::platform {

struct PowerCallbacks {
  void (*suspend)(void* context);  // the system is about to sleep
  void (*resume)(void* context);   // the system has resumed
  void* context;
};

// Starts delivering notifications; failure (no window, no system bus) leaves
// the library without power handling, silently. `windowSlot` receives the
// window handle where the platform has one.
void StartPowerNotifications(const PowerCallbacks& callbacks, void** windowSlot);
void StopPowerNotifications(void** windowSlot);

// Called by the core whenever the number of open devices changes between 0
// and more, so that a platform that must hold a sleep inhibitor while devices
// are open can take or drop it.
void DevicesOpenChanged(bool anyOpen);

}  // namespace korlin::platform

#endif  // KORLIN_PLATFORM_POWER_NOTIFICATIONS_H_
