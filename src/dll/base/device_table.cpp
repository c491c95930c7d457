// SPDX-License-Identifier: MIT

#include "dll/base/device_table.h"

#include <atomic>
#include <new>

namespace korlin {
namespace {

// The table lives in static storage built and destroyed explicitly (by the
// load and unload hooks, lifecycle/library.cpp), never by the C++ run-time at
// exit, so that its lifetime is exactly the library's.
alignas(DeviceSlot) unsigned char tableStorage[sizeof(DeviceSlot) * kDeviceCount];
alignas(PowerState) unsigned char powerStorage[sizeof(PowerState)];
std::atomic<bool> built{false};

DeviceSlot* Table() { return std::launder(reinterpret_cast<DeviceSlot*>(tableStorage)); }

}  // namespace

DeviceSlot* SlotFor(std::uint32_t deviceIndex) {
  if (deviceIndex >= kDeviceCount || !built.load(std::memory_order_acquire)) return nullptr;
  return &Table()[deviceIndex];
}

PowerState& Power() { return *std::launder(reinterpret_cast<PowerState*>(powerStorage)); }

bool BuildDeviceTable() {
  if (built.load()) return false;
  for (std::uint32_t i = 0; i < kDeviceCount; ++i) new (&Table()[i]) DeviceSlot();
  new (powerStorage) PowerState();
  built.store(true, std::memory_order_release);
  return true;
}

bool DeviceTableBuilt() { return built.load(); }

void TakeDownDeviceTable() {
  built.store(false, std::memory_order_release);
  Power().~PowerState();
  for (std::uint32_t i = kDeviceCount; i-- > 0;) {
    Table()[i].~DeviceSlot();
  }
}

void RecordCommandFailed(DeviceSlot& slot, std::uint32_t record) {
  UseErrorRecord(slot, record, [](ErrorInfo& stored) { stored.code = KORLIN_ERR_COMMAND_FAILED; });
}

void ReleaseCommandPipes(DeviceSlot& slot) {
  platform::LockGuard guard(slot.commandLock);
  slot.pipe[kCommandPipe].Reset();
  slot.pipe[kFrameOutPipe].Reset();
}

}  // namespace korlin
