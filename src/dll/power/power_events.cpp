// SPDX-License-Identifier: MIT

#include "dll/power/power_events.h"

#include "dll/platform/power_notifications.h"

namespace korlin {

void SuspendDevices(PowerState& power) {
  power.suspending.store(1);
  for (std::uint32_t i = 0; i < kDeviceCount; ++i) {
    // The close and the mark in one hold of the device's open/close lock (it
    // is recursive): an application's close of the device comes before both
    // or after both, and then clears the mark.
    platform::LockGuard serial(SlotFor(i)->openCloseLock);
    if (power.deviceOpen[i].load() != 1) continue;
    VCI_CloseDevice(KORLIN_DEVICE_TYPE, i);
    power.reopenOnResume[i].store(1);
  }
}

void ResumeDevices(PowerState& power) {
  for (std::uint32_t i = 0; i < kDeviceCount; ++i) {
    if (power.reopenOnResume[i].exchange(0) == 0) continue;
    VCI_OpenDevice(KORLIN_DEVICE_TYPE, i, 0);
    for (std::uint32_t j = 0; j < kPowerChannels; ++j) {
      if (power.channelStarted[i][j].load() == 0) continue;
      ChannelConfig config;
      {
        platform::LockGuard guard(power.configLock);
        config = power.savedConfig[i][j];
      }
      VCI_InitCAN(KORLIN_DEVICE_TYPE, i, j, &config);
      VCI_StartCAN(KORLIN_DEVICE_TYPE, i, j);
    }
  }
  power.suspending.store(0);
}

namespace {

void OnSuspend(void* context) { SuspendDevices(*static_cast<PowerState*>(context)); }
void OnResume(void* context) { ResumeDevices(*static_cast<PowerState*>(context)); }

}  // namespace

void StartPowerEvents(PowerState& power) {
  void* window = nullptr;
  platform::StartPowerNotifications({OnSuspend, OnResume, &power}, &window);
  power.powerWindow.store(window);
}

void StopPowerEvents(PowerState& power) {
  void* window = power.powerWindow.exchange(nullptr);
  platform::StopPowerNotifications(&window);
}

}  // namespace korlin
