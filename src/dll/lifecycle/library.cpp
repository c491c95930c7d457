// SPDX-License-Identifier: MIT

#include "dll/lifecycle/library.h"

#include "dll/base/device_table.h"
#include "dll/power/power_events.h"

namespace korlin {

void LoadLibraryState() {
  if (!BuildDeviceTable()) return;
  StartPowerEvents(Power());
}

void UnloadLibraryState(bool closeOpenDevices) {
  if (!DeviceTableBuilt()) return;
  StopPowerEvents(Power());
  if (closeOpenDevices) {
    // Also releases the claims and dispatcher handles that lost devices keep.
    for (std::uint32_t i = 0; i < kDeviceCount; ++i)
      VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, i);
  }
  TakeDownDeviceTable();
}

}  // namespace korlin
