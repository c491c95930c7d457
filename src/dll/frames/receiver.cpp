// SPDX-License-Identifier: MIT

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

// One channel's frames of a transfer, each kind in the order of arrival.
struct ChannelFrames {
  CanFrame data[kReadFrames];
  CanFrame status[kReadFrames];
  std::uint32_t dataCount = 0;
  std::uint32_t statusCount = 0;
};

// Files one channel's frames of a transfer in one hold of the channel's
// receiveLock: the data frames in one run, the status frames in one run of
// which the latest kStatusQueueLimit stay, each status frame applied to the
// error record in its order. A reader asleep in VCI_Receive is woken once the
// lock is let go, so that it does not run into it; the other channel's
// readers never wait for this filing.
void FileChannel(ChannelReceive& channel, const CanFrame* data, std::uint32_t dataCount,
                 const CanFrame* status, std::uint32_t statusCount) {
  {
    platform::LockGuard guard(channel.receiveLock);
    channel.rxQueue.AppendRun(data, dataCount, FrameQueue::Wake::kDeferred);
    channel.statusQueue.AppendRun(status, statusCount, FrameQueue::Wake::kDeferred,
                                  kStatusQueueLimit);
    for (std::uint32_t i = 0; i < statusCount; ++i) ApplyStatusFrame(channel.error, status[i]);
  }
  platform::WakeDeferred();
}

}  // namespace

void StoreReceivedFrames(DeviceSlot& slot, const std::uint8_t* buffer, std::uint32_t count) {
  const std::uint32_t frames = std::min(count / kDeviceFrameSize, kReadFrames);
  CanFrame decoded[kReadFrames];
  const DecodedTransfer transfer = DecodeDeviceFrames(buffer, frames, decoded);
  if (transfer.oneDataRun) {
    // Full speed on one channel: the whole transfer is one run, and the
    // decode saw it.
    FileChannel(slot.channel[transfer.channel], decoded, frames, nullptr, 0);
    return;
  }
  ChannelFrames sorted[kChannelCount];
  for (std::uint32_t i = 0; i < frames; ++i) {
    ChannelFrames& to = sorted[DeviceFrameChannel(buffer + i * kDeviceFrameSize)];
    if (decoded[i].statusCode == 0) {
      to.data[to.dataCount++] = decoded[i];
    } else {
      to.status[to.statusCount++] = decoded[i];
    }
  }
  for (std::uint32_t c = 0; c < kChannelCount; ++c) {
    const ChannelFrames& of = sorted[c];
    if (of.dataCount + of.statusCount == 0) continue;
    FileChannel(slot.channel[c], of.data, of.dataCount, of.status, of.statusCount);
  }
}

void RecordFrameInOverrun(DeviceSlot& slot) {
  platform::LockGuard guard(slot.deviceErrorLock);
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
  for (ChannelReceive& channel : slot.channel) channel.rxQueue.WakeWaiters();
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
