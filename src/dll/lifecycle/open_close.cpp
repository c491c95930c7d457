// SPDX-License-Identifier: MIT
// VCI_OpenDevice and VCI_CloseDevice: a device index from idle to open and
// back, with its claim, pipes and threads.
#include <cstdio>
#include <utility>

#include "dll/base/device_table.h"
#include "dll/command/mailbox.h"
#include "dll/frames/receiver.h"
#include "dll/platform/power_notifications.h"
#include "dll/transport/device_paths.h"

namespace korlin {
namespace {

constexpr std::uint32_t kControlCode = 0x220004;

// Tells the platform whether any device is open, so it can hold or drop what
// it keeps for suspend handling.
void ReportOpenDevices() {
  bool anyOpen = false;
  for (std::uint32_t i = 0; i < kDeviceCount && !anyOpen; ++i) {
    anyOpen = SlotFor(i)->running.load() != 0;
  }
  platform::DevicesOpenChanged(anyOpen);
}

bool OpenPipes(DeviceSlot& slot, std::uint32_t deviceIndex) {
  for (std::uint32_t i = 0; i < 4; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "PIPE%02u", static_cast<unsigned>(i));
    slot.pipe[i].Reset(OpenPipe(deviceIndex, name));
    if (!slot.pipe[i].Valid()) {
      for (std::uint32_t j = 0; j < i; ++j) slot.pipe[j].Reset();
      return false;
    }
  }
  return true;
}

// Waits for the threads of the earlier open of the slot to end and releases
// every handle that open still keeps: after a close nothing is left; after a
// loss, the lost device's threads, their events and the pipes the receiver
// left. No thread of an earlier open runs once this returns.
void ReleaseEarlierOpen(DeviceSlot& slot) {
  StopReceiver(slot);
  StopDispatcher(slot);
  slot.pipe[kResponsePipe].Reset();
  slot.pipe[kFrameInPipe].Reset();
  ReleaseCommandPipes(slot);
}

// The application closed the device: the resume does not reopen it, and
// outside a suspend its channels are no longer started.
void MarkClosed(std::uint32_t deviceIndex) {
  Power().deviceOpen[deviceIndex].store(0);
  Power().reopenOnResume[deviceIndex].store(0);
  if (Power().suspending.load() == 0) {
    for (auto& started : Power().channelStarted[deviceIndex]) started.store(0);
  }
}

}  // namespace
}  // namespace korlin

using namespace korlin;

extern "C" KORLIN_API uint32_t KORLIN_CALL VCI_OpenDevice(uint32_t, uint32_t deviceIndex,
                                                          uint32_t) {
  DeviceSlot* slot = SlotFor(deviceIndex);
  if (slot == nullptr) return 0;
  platform::LockGuard serial(slot->openCloseLock);
  // Open here already: nothing of the open device is touched.
  if (slot->running.load() != 0) return 0;

  // A lost open still holds the index's claim until it is closed.
  if (slot->claim.Valid()) return 0;
  platform::Claim outcome = platform::Claim::kUnavailable;
  platform::UniqueHandle claim(ClaimDeviceIndex(deviceIndex, &outcome));
  // Held elsewhere: nothing of the other open is touched. A driver that
  // does not answer, or no adapter at all, cannot serve an open; where the
  // driver keeps no claim (Windows: no mutex can be made), the open goes on
  // without one.
  if (outcome == platform::Claim::kTaken || outcome == platform::Claim::kFailed) return 0;
  slot->claim = std::move(claim);
  ReleaseEarlierOpen(*slot);

  // The control handle is closed again before the pipes are opened.
  if (const platform::UniqueHandle control(OpenControlHandle(deviceIndex)); control.Valid()) {
    platform::DeviceIoControl(control.Get(), kControlCode);
  }
  if (!OpenPipes(*slot, deviceIndex)) {
    slot->claim.Reset();
    return 0;
  }
  for (ChannelReceive& channel : slot->channel) {
    platform::LockGuard guard(channel.receiveLock);
    channel.statusQueue.RemoveAll();
  }
  // The dispatcher first: a receiver whose first read finds the adapter
  // gone asks the dispatcher to stop, which must then be there to ask.
  StartDispatcher(*slot);
  StartReceiver(*slot);
  Power().deviceOpen[deviceIndex].store(1);
  platform::RequestSystemAwake();
  ReportOpenDevices();
  return 1;
}

extern "C" KORLIN_API uint32_t KORLIN_CALL VCI_CloseDevice(uint32_t deviceType,
                                                           uint32_t deviceIndex) {
  DeviceSlot* slot = SlotFor(deviceIndex);
  if (slot == nullptr) return 0;
  platform::LockGuard serial(slot->openCloseLock);

  // The claim goes last: until the pipes are closed the adapter is this
  // program's, and another program's open meanwhile is refused.
  if (slot->running.exchange(0) == 0) {
    // Never open, closed, or lost: the threads of a lost device end by
    // themselves and are waited for and released here.
    ReleaseEarlierOpen(*slot);
    slot->claim.Reset();
    MarkClosed(deviceIndex);
    return 0;
  }
  // The dispatcher runs until both resets have been answered.
  VCI_ResetCAN(deviceType, deviceIndex, 0);
  if (deviceType == KORLIN_DEVICE_TYPE) VCI_ResetCAN(deviceType, deviceIndex, 1);
  ReleaseEarlierOpen(*slot);
  slot->claim.Reset();
  WakeReceiveWaits(*slot);
  MarkClosed(deviceIndex);
  ReportOpenDevices();
  return 1;
}
