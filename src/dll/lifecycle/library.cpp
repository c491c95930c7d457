#include "dll/lifecycle/library.h"

#include <atomic>
#include <new>

#include "dll/base/device_table.h"
#include "dll/power/power_events.h"

extern "C" KORLIN_API uint32_t KORLIN_CALL VCI_CloseDevice(uint32_t, uint32_t);

namespace korlin {
namespace {

// The table lives in static storage built and destroyed explicitly by the
// load and unload hooks, never by the C++ run-time at exit, so that its
// lifetime is exactly the library's.
alignas(DeviceSlot) unsigned char tableStorage[sizeof(DeviceSlot) * kDeviceCount];
alignas(PowerState) unsigned char powerStorage[sizeof(PowerState)];
std::atomic<platform::Handle> instanceMutex[kDeviceCount];
std::atomic<bool> loaded{false};

DeviceSlot* Table() { return std::launder(reinterpret_cast<DeviceSlot*>(tableStorage)); }

}  // namespace

DeviceSlot* SlotFor(std::uint32_t deviceIndex) {
  if (deviceIndex >= kDeviceCount || !loaded.load(std::memory_order_acquire)) return nullptr;
  return &Table()[deviceIndex];
}

std::atomic<platform::Handle>& InstanceMutex(std::uint32_t deviceIndex) {
  return instanceMutex[deviceIndex];
}

PowerState& Power() { return *std::launder(reinterpret_cast<PowerState*>(powerStorage)); }

bool LibraryLoaded() { return loaded.load(std::memory_order_acquire); }

void LoadLibraryState() {
  if (loaded.load()) return;
  for (std::uint32_t i = 0; i < kDeviceCount; ++i) {
    new (&Table()[i]) DeviceSlot();
    instanceMutex[i].store(platform::kNoHandle);
  }
  new (powerStorage) PowerState();
  loaded.store(true, std::memory_order_release);
  StartPowerEvents(Power());
}

void UnloadLibraryState(bool closeOpenDevices) {
  if (!loaded.load()) return;
  StopPowerEvents(Power());
  if (closeOpenDevices) {
    // Also releases the claims and dispatcher handles that lost devices keep.
    for (std::uint32_t i = 0; i < kDeviceCount; ++i) VCI_CloseDevice(/*deviceType=*/0, i);
  }
  loaded.store(false, std::memory_order_release);
  Power().~PowerState();
  for (std::uint32_t i = kDeviceCount; i-- > 0;) {
    Table()[i].~DeviceSlot();
  }
}

void RecordCommandFailed(DeviceSlot& slot, ErrorInfo& record) {
  platform::LockGuard guard(slot.receiveLock);
  record.code = KORLIN_ERR_COMMAND_FAILED;
}

void ReleaseCommandPipes(DeviceSlot& slot) {
  platform::LockGuard guard(slot.commandLock);
  platform::CloseHandle(slot.pipe[kCommandPipe].exchange(platform::kInvalidHandle));
  platform::CloseHandle(slot.pipe[kFrameOutPipe].exchange(platform::kInvalidHandle));
}

ErrorInfo* ChannelErrorFor(DeviceSlot& slot, std::uint32_t channel) {
  return channel < kChannelCount ? &slot.channelError[channel] : nullptr;
}

}  // namespace korlin
