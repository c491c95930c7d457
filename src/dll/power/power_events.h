// SPDX-License-Identifier: MIT
// Suspend and resume: open devices are closed before the system sleeps and
// reopened, reconfigured and restarted after it wakes.
#ifndef KORLIN_POWER_POWER_EVENTS_H_
#define KORLIN_POWER_POWER_EVENTS_H_

#include "dll/base/device_table.h"

namespace korlin {

// Closes every open device (device type 4) and marks it for reopening; the
// started flags are kept while `suspending` is 1.
void SuspendDevices(PowerState& power);

// Reopens every marked device and, for each started channel 0 to 3, sends its
// saved configuration and starts it; then clears `suspending`.
void ResumeDevices(PowerState& power);

// Starts and stops the platform's power notifications, which call the two
// steps above. Without notifications the library works without power handling.
void StartPowerEvents(PowerState& power);
void StopPowerEvents(PowerState& power);

}  // namespace korlin

#endif  // KORLIN_POWER_POWER_EVENTS_H_
