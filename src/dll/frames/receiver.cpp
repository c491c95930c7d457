#include "frames/receiver.h"

#include <algorithm>

#include "transport/overlapped_transfer.h"

namespace korlin {
namespace {

std::uint32_t FrameReceiver(void* argument) {
  DeviceSlot& slot = *static_cast<DeviceSlot*>(argument);
  std::uint8_t buffer[kReadSize];

  while (slot.running.load() != 0) {
    const TransferResult read = ReadOverlapped(slot.pipe[kFrameInPipe].load(), buffer, kReadSize,
                                               slot.receiverOverlapped, platform::kInfinite);
    switch (read.end) {
      case TransferEnd::kMoved:
        StoreReceivedFrames(slot, buffer, read.count);
        break;
      case TransferEnd::kTruncated:
        StoreReceivedFrames(slot, buffer, read.count);
        RecordFrameInOverrun(slot);
        break;
      case TransferEnd::kNotStarted:
        ReleaseLostDevice(slot);
        return 0;
      case TransferEnd::kFailed:
      case TransferEnd::kAbandoned:
        break;  // nothing is filed; the loop looks at `running` again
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

void RecordFrameInOverrun(DeviceSlot& slot) {
  platform::LockGuard guard(slot.receiveLock);
  slot.deviceError.code = KORLIN_ERR_OVERRUN;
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
