// SPDX-License-Identifier: MIT
// VCI_Receive, VCI_GetReceiveNum and VCI_ClearBuffer: the received data
// frames of a channel, whether or not the device is open.
#include "dll/base/device_table.h"

using namespace korlin;

extern "C" KORLIN_API uint32_t KORLIN_CALL VCI_Receive(uint32_t, uint32_t deviceIndex,
                                                       uint32_t canIndex, CanFrame* frames,
                                                       uint32_t count, uint32_t waitMs) {
  DeviceSlot* slot = SlotFor(deviceIndex);
  if (slot == nullptr || canIndex >= kChannelCount || frames == nullptr) return 0;
  ChannelReceive& channel = slot->channel[canIndex];
  // A close or a loss of the device ends the wait: what is queued, or 0.
  if (channel.rxQueue.WaitNotEmpty(waitMs) == platform::WaitResult::kTimeout) return 0;
  // Frames the receiver files meanwhile wait for the channel's receiveLock
  // and stay for a later call.
  platform::LockGuard guard(channel.receiveLock);
  return channel.rxQueue.TakeOldest(frames, count);
}

extern "C" KORLIN_API uint32_t KORLIN_CALL VCI_GetReceiveNum(uint32_t, uint32_t deviceIndex,
                                                             uint32_t canIndex) {
  DeviceSlot* slot = SlotFor(deviceIndex);
  if (slot == nullptr || canIndex >= kChannelCount) return 0;
  return slot->channel[canIndex].rxQueue.Count();
}

extern "C" KORLIN_API uint32_t KORLIN_CALL VCI_ClearBuffer(uint32_t, uint32_t deviceIndex,
                                                           uint32_t canIndex) {
  DeviceSlot* slot = SlotFor(deviceIndex);
  if (slot == nullptr || canIndex >= kChannelCount) return 0;
  ChannelReceive& channel = slot->channel[canIndex];
  platform::LockGuard guard(channel.receiveLock);
  channel.rxQueue.RemoveAll();
  return 1;
}
