// SPDX-License-Identifier: MIT
// Everything the library keeps about a device lives in its DeviceSlot; the
// 32 slots form the DeviceTable, built at load and taken down at unload.
//
// Locks, all platform::Lock, in the order they may be taken: openCloseLock
// (per device index, open and close only), then either commandLock or one
// channel's receiveLock (never both, and never both channels' at once), then
// a FrameQueue's own lock or mailboxLock; deviceErrorLock is taken alone.
// A close or open holds openCloseLock while it waits for the device threads
// to end, and takes commandLock after that wait to release what commands
// use; the device threads never take openCloseLock (the receiver takes
// commandLock once, at a loss), so the wait always ends. The fields each lock
// guards, and the order, are annotated for clang's analysis
// (platform/thread_annotations.h).
#ifndef KORLIN_DEVICE_TABLE_H_
#define KORLIN_DEVICE_TABLE_H_

#include <atomic>
#include <cstdint>

#include "dll/base/frame_queue.h"
#include "dll/base/reply_ledger.h"
#include "dll/platform/platform.h"
#include "korlin.h"

namespace korlin {

constexpr std::uint32_t kDeviceCount = 32;
constexpr std::uint32_t kChannelCount = 2;   // queues and error records per slot
constexpr std::uint32_t kPowerChannels = 4;  // channels kept in PowerState
constexpr std::uint32_t kReplyEvents = 20;
constexpr std::uint32_t kReplySize = 16;

// Pipe roles, as the indices of DeviceSlot::pipe.
enum Pipe : std::uint32_t {
  kResponsePipe = 0,
  kCommandPipe = 1,
  kFrameInPipe = 2,
  kFrameOutPipe = 3
};

// What one channel of a device receives, with the lock that serialises the
// filing of it with its consumers. The receiver files a transfer's frames of
// a channel in one hold of that channel's lock, so the readers of the two
// channels never wait for each other.
struct ChannelReceive {
  platform::Lock receiveLock;
  FrameQueue rxQueue;      // data frames, unbounded
  FrameQueue statusQueue;  // status frames, at most 1000
  ErrorInfo error KORLIN_GUARDED_BY(receiveLock){};
};

struct DeviceSlot {
  // The claim on the device index while it is open (platform::ClaimDevice),
  // and after a loss until the close; none where no claim could be made.
  platform::UniqueHandle claim KORLIN_GUARDED_BY(openCloseLock);
  // The four pipe files of the open device; none after a release. Read at
  // each use by the device threads while a close replaces them.
  platform::UniqueHandle pipe[4];
  platform::UniqueHandle receiverThread;
  platform::UniqueHandle receiverEvent;  // receiverOverlapped's event
  platform::Overlapped receiverOverlapped;
  ChannelReceive channel[kChannelCount];
  // The device's own error record (VCI_ReadErrInfo with KORLIN_DEVICE_ERROR):
  // a frame-in overrun, a failed VCI_ReadBoardInfo.
  platform::Lock deviceErrorLock;
  ErrorInfo deviceError KORLIN_GUARDED_BY(deviceErrorLock){};
  BoardInfo boardInfo KORLIN_GUARDED_BY(commandLock){};
  // 1 while the device is open; a close or the receiver at a loss takes it to
  // 0, and only the one that does so stops the device.
  std::atomic<std::uint32_t> running{0};
  // Every command exchange and whole transmits.
  platform::Lock commandLock KORLIN_ACQUIRED_BEFORE(mailboxLock);

  // The reply mailbox, filled by the ResponseDispatcher.
  platform::UniqueHandle dispatcherThread;
  platform::UniqueHandle replyEvent[kReplyEvents];  // auto-reset
  // The last answer of each kind (acknowledgements of each channel too), so
  // that a reply of one kind never replaces the one another sender is about
  // to take.
  std::uint8_t replySlot[kReplyEvents][kReplySize] KORLIN_GUARDED_BY(mailboxLock) = {};
  // Which command reply answers which exchange.
  ReplyLedger ledger KORLIN_GUARDED_BY(mailboxLock);
  platform::UniqueHandle dispatcherEvent;  // dispatcherOverlapped's event
  platform::Overlapped dispatcherOverlapped;
  // The event of WritePipe's writes to the command and frame-out pipes, which
  // run one at a time under commandLock.
  platform::UniqueHandle writeEvent;
  // 1 from the start of the dispatcher until a close (after its resets have
  // been answered) or a loss asks it to end.
  std::atomic<std::uint32_t> dispatching{0};
  // Held only for the ledger and the 16-byte copies into and out of the
  // slots above, so a reply can never be handed out half overwritten by the
  // next one.
  platform::Lock mailboxLock KORLIN_ACQUIRED_AFTER(channel[0].receiveLock, channel[1].receiveLock);

  // Serialises VCI_OpenDevice and VCI_CloseDevice of this index (application
  // threads and the power thread).
  platform::Lock openCloseLock KORLIN_ACQUIRED_BEFORE(commandLock, channel[0].receiveLock,
                                                      channel[1].receiveLock);
};

// The process-wide records beside the device table that restore open devices
// after a system suspend.
struct PowerState {
  ChannelConfig savedConfig[kDeviceCount][kPowerChannels] KORLIN_GUARDED_BY(configLock){};
  std::atomic<std::uint32_t> channelStarted[kDeviceCount][kPowerChannels] = {};
  std::atomic<std::uint32_t> deviceOpen[kDeviceCount] = {};
  std::atomic<std::uint32_t> reopenOnResume[kDeviceCount] = {};
  std::atomic<std::uint32_t> suspending{0};
  std::atomic<void*> powerWindow{nullptr};
  platform::Lock configLock;
};

// Builds the 32 slots and PowerState (zeroed); false when they are built
// already. Called by the load hook only.
bool BuildDeviceTable();
bool DeviceTableBuilt();
// Destroys PowerState and the slots, slot 31 first. Called by the unload
// hook only, once no device thread runs.
void TakeDownDeviceTable();

// The slot of a device index, or null for an index above 31 or while the
// table is not built (the library is not loaded).
DeviceSlot* SlotFor(std::uint32_t deviceIndex);

PowerState& Power();

// Runs use(ErrorInfo&) on the error record of channel 0 or 1, or on the
// device's for KORLIN_DEVICE_ERROR (as VCI_ReadErrInfo names them), while
// holding the lock that guards it; false, without calling it, for any other
// index (channels 2 and 3 have none). The caller holds neither lock.
template <typename Use>
bool UseErrorRecord(DeviceSlot& slot, std::uint32_t record, Use&& use)
    KORLIN_EXCLUDES(slot.deviceErrorLock, slot.channel[0].receiveLock,
                    slot.channel[1].receiveLock) {
  if (record == KORLIN_DEVICE_ERROR) {
    platform::LockGuard guard(slot.deviceErrorLock);
    use(slot.deviceError);
    return true;
  }
  if (record >= kChannelCount) return false;
  ChannelReceive& channel = slot.channel[record];
  platform::LockGuard guard(channel.receiveLock);
  use(channel.error);
  return true;
}

// Stores CommandFailed in error record `record` of the slot (UseErrorRecord;
// an index without one: nothing), under the record's lock so that it cannot
// tear or lose a status update the receiver makes at the same time. The
// caller holds no commandLock.
void RecordCommandFailed(DeviceSlot& slot, std::uint32_t record)
    KORLIN_EXCLUDES(slot.commandLock, slot.deviceErrorLock, slot.channel[0].receiveLock,
                    slot.channel[1].receiveLock);

// Closes the command and frame-out pipes under commandLock, between two
// exchanges, so that no command or transmit of another thread is using them.
void ReleaseCommandPipes(DeviceSlot& slot) KORLIN_EXCLUDES(slot.commandLock);

}  // namespace korlin

#endif  // KORLIN_DEVICE_TABLE_H_
