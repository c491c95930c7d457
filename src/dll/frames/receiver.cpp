#include "frames/receiver.h"

#include <algorithm>

namespace korlin {
namespace {

std::uint32_t FrameReceiver(void* argument) {
  DeviceSlot& slot = *static_cast<DeviceSlot*>(argument);
  std::uint8_t buffer[kReadSize];
  platform::Overlapped& overlapped = slot.receiverOverlapped;

  while (slot.running.load() != 0) {
    platform::ResetEvent(overlapped.event);
    std::uint32_t count = 0;
    const platform::Handle pipe = slot.pipe[kFrameInPipe].load();

    switch (platform::ReadFile(pipe, buffer, kReadSize, &count, &overlapped)) {
      case platform::IoStart::kCompleted:
        StoreReceivedFrames(slot, buffer, count);
        break;
      case platform::IoStart::kFailed:
        ReleaseLostDevice(slot);
        return 0;
      case platform::IoStart::kPending:
        if (platform::WaitFor(overlapped.event, platform::kInfinite) ==
            platform::WaitResult::kSignalled) {
          if (platform::GetOverlappedResult(pipe, &overlapped, &count, /*wait=*/false)) {
            StoreReceivedFrames(slot, buffer, count);
          } else if (platform::LastError() == platform::kErrorIoIncomplete) {
            // Woken by a close while the read is still under way: end it
            // before the record is used again or released.
            platform::CancelIo(pipe);
            platform::GetOverlappedResult(pipe, &overlapped, &count, /*wait=*/true);
          }
        } else {
          platform::CancelIo(pipe);
          platform::GetOverlappedResult(pipe, &overlapped, &count, /*wait=*/true);
        }
        break;
    }
  }
  return 0;
}

}  // namespace

void StartReceiver(DeviceSlot& slot) {
  slot.running.store(1);
  slot.receiverThread.store(
      platform::StartThread(FrameReceiver, &slot, platform::ThreadPriority::kAboveNormal));
}

void StoreReceivedFrames(DeviceSlot& slot, const std::uint8_t* buffer, std::uint32_t count) {
  const std::uint32_t frames = std::min(count / kDeviceFrameSize, kReadFrames);
  CanFrame decoded[kReadFrames];
  std::uint32_t channels[kReadFrames];
  for (std::uint32_t i = 0; i < frames; ++i) {
    decoded[i] = DecodeDeviceFrame(buffer + i * kDeviceFrameSize, &channels[i]);
  }
  for (std::uint32_t i = 0; i < frames;) {
    const std::uint32_t channel = channels[i];
    if (decoded[i].statusCode == 0) {
      // A run of data frames of one channel is filed in one hold of the
      // locks: the receiver and the application's reads then meet once per
      // transfer rather than once per frame.
      std::uint32_t end = i + 1;
      while (end < frames && decoded[end].statusCode == 0 && channels[end] == channel) ++end;
      platform::LockGuard guard(slot.receiveLock);
      slot.rxQueue[channel].AppendRun(decoded + i, end - i);
      i = end;
      continue;
    }
    platform::LockGuard guard(slot.receiveLock);
    FrameQueue& queue = slot.statusQueue[channel];
    queue.Append(decoded[i]);
    if (queue.Count() > kStatusQueueLimit) queue.RemoveOldest();
    ApplyStatusFrame(slot.channelError[channel], decoded[i]);
    ++i;
  }
}

void ReleaseLostDevice(DeviceSlot& slot) {
  if (slot.running.exchange(0) == 0) return;  // a close releases everything
  for (auto& pipe : slot.pipe) platform::CloseHandle(pipe.exchange(platform::kInvalidHandle));
  platform::SetEvent(slot.receiverOverlapped.event);
  platform::CloseHandle(slot.receiverOverlapped.event);
  slot.receiverOverlapped.event = platform::kNoHandle;
  platform::CloseHandle(slot.receiverThread.exchange(platform::kNoHandle));
}

}  // namespace korlin
