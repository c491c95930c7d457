#include "dll/frames/receiver.h"

#include <algorithm>

#include "dll/command/mailbox.h"
#include "dll/transport/overlapped_transfer.h"

namespace korlin {
namespace {

std::uint32_t FrameReceiver(void* argument) {
  DeviceSlot& slot = *static_cast<DeviceSlot*>(argument);
  std::uint8_t buffer[kReadSize];

  while (slot.running.load() != 0) {
    // A close clears `running` and then stops the read.
    const TransferResult read = ReadUntilStopped(slot.pipe[kFrameInPipe].Get(), buffer, kReadSize,
                                                 slot.receiverOverlapped, slot.running);
    switch (read.end) {
      case TransferEnd::kMoved:
        StoreReceivedFrames(slot, buffer, read.count);
        break;
      case TransferEnd::kTruncated:
        // Recorded first: a reader that finds the transfer's frames finds
        // its overrun too.
        RecordFrameInOverrun(slot);
        StoreReceivedFrames(slot, buffer, read.count);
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
  RenewRecord(slot.receiverOverlapped, slot.receiverEvent);
  slot.running.store(1);
  slot.receiverThread.Reset(
      platform::StartThread(FrameReceiver, &slot, platform::ThreadPriority::kAboveNormal));
}

namespace {

// A run of data frames of one channel is filed in one hold of the locks: the
// receiver and the application's reads then meet once per transfer rather
// than once per frame.
void FileDataRun(DeviceSlot& slot, const CanFrame* frames, std::uint32_t n, std::uint32_t channel) {
  platform::LockGuard guard(slot.receiveLock);
  slot.rxQueue[channel].AppendRun(frames, n, FrameQueue::Wake::kDeferred);
}

void FileStatusFrame(DeviceSlot& slot, const CanFrame& frame, std::uint32_t channel) {
  platform::LockGuard guard(slot.receiveLock);
  FrameQueue& queue = slot.statusQueue[channel];
  queue.Append(frame);
  if (queue.Count() > kStatusQueueLimit) queue.RemoveOldest();
  ApplyStatusFrame(slot.channelError[channel], frame);
}

}  // namespace

void StoreReceivedFrames(DeviceSlot& slot, const std::uint8_t* buffer, std::uint32_t count) {
  const std::uint32_t frames = std::min(count / kDeviceFrameSize, kReadFrames);
  CanFrame decoded[kReadFrames];
  const DecodedTransfer transfer = DecodeDeviceFrames(buffer, frames, decoded);
  if (transfer.oneDataRun) {
    // Full speed: the whole transfer is one run, and the decode saw it.
    FileDataRun(slot, decoded, frames, transfer.channel);
  } else {
    const auto channelOf = [buffer](std::uint32_t i) {
      return DeviceFrameChannel(buffer + i * kDeviceFrameSize);
    };
    for (std::uint32_t i = 0; i < frames;) {
      const std::uint32_t channel = channelOf(i);
      if (decoded[i].statusCode != 0) {
        FileStatusFrame(slot, decoded[i], channel);
        ++i;
        continue;
      }
      std::uint32_t end = i + 1;
      while (end < frames && decoded[end].statusCode == 0 && channelOf(end) == channel) ++end;
      FileDataRun(slot, decoded + i, end - i, channel);
      i = end;
    }
  }
  // The readers woken by the runs above find receiveLock free.
  platform::WakeDeferred();
}

void RecordFrameInOverrun(DeviceSlot& slot) {
  platform::LockGuard guard(slot.receiveLock);
  slot.deviceError.code = KORLIN_ERR_OVERRUN;
}

void StopReceiver(DeviceSlot& slot) {
  const platform::UniqueHandle thread(slot.receiverThread.Release());
  if (thread.Valid()) {
    platform::StopReading(slot.pipe[kFrameInPipe].Get(), &slot.receiverOverlapped);
    // The thread still uses the record and its event: release nothing before
    // it has ended, however long past the usual 1000 ms that takes.
    if (platform::WaitFor(thread.Get(), kReceiverStopMs) == platform::WaitResult::kTimeout) {
      platform::WaitFor(thread.Get(), platform::kInfinite);
    }
  }
  ReleaseRecord(slot.receiverOverlapped, slot.receiverEvent);
}

void WakeReceiveWaits(DeviceSlot& slot) {
  for (auto& queue : slot.rxQueue) queue.WakeWaiters();
}

void ReleaseLostDevice(DeviceSlot& slot) {
  if (slot.running.exchange(0) == 0) return;  // a close stops everything
  // Only what no other thread of this open can be using is released here:
  // the frame-in pipe is this thread's own, and the command and frame-out
  // pipes are released under commandLock, between two exchanges. The
  // dispatcher is asked to end; its pipe, the threads and their events stay
  // for the close or open that comes next, which waits for both threads to
  // end before it releases them.
  slot.pipe[kFrameInPipe].Reset();
  RequestDispatcherStop(slot);
  ReleaseCommandPipes(slot);
  WakeReceiveWaits(slot);
}

}  // namespace korlin
