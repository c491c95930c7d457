// SPDX-License-Identifier: MIT
// A first-in first-out queue of CanFrame records with its own lock and a
// manual-reset event that is signalled exactly while the queue is not empty,
// or while WakeWaiters releases the waits under way.
#ifndef KORLIN_FRAME_QUEUE_H_
#define KORLIN_FRAME_QUEUE_H_

#include <atomic>
#include <cstdint>

#include "dll/platform/platform.h"
#include "korlin.h"

namespace korlin {

class FrameQueue {
 public:
  FrameQueue();
  ~FrameQueue();
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  void Append(const CanFrame& frame);
  // Appends n frames in one hold of the queue's lock; the same as n Appends.
  // kDeferred leaves waking a reader asleep on notEmpty to the caller's
  // platform::WakeDeferred, once it has let its locks go. Then, in the same
  // hold, drops the oldest frames while more than `limit` (at least 1) are
  // queued: the same as an Append, a Count and a RemoveOldest per frame.
  enum class Wake { kNow, kDeferred };
  static constexpr std::uint32_t kNoLimit = 0xFFFFFFFF;
  void AppendRun(const CanFrame* frames, std::uint32_t n, Wake wake = Wake::kNow,
                 std::uint32_t limit = kNoLimit);
  std::uint32_t Count();
  // The caller has made sure, under the slot's receiveLock, that the queue is
  // not empty.
  CanFrame CopyOldest();
  void RemoveOldest();
  void RemoveAll();
  // Copies the oldest min(count, room) frames to `out` and removes them, in
  // one hold of the queue's lock; returns how many. The same as that many
  // CopyOldest/RemoveOldest pairs.
  std::uint32_t TakeOldest(CanFrame* out, std::uint32_t room);

  // Waits up to timeoutMs for the queue to hold a frame, or for WakeWaiters.
  // Takes no frame and, unless a WakeWaiters ends it, not the queue's lock;
  // returns at once, without looking at the event, while frames are queued.
  // kSignalled when the event was set (or frames were queued).
  platform::WaitResult WaitNotEmpty(std::uint32_t timeoutMs);
  // Ends every WaitNotEmpty under way at once (a close or a loss of the
  // device). A wait that begins before the last of those has left ends at
  // once as well; those that begin later wait as usual.
  void WakeWaiters();

  platform::Handle notEmpty() const { return notEmpty_.Get(); }

 private:
  // Frames live in fixed blocks of kBlockFrames, linked oldest first, so a
  // queued frame costs its 24 bytes plus a share of one block header.
  static constexpr std::uint32_t kBlockFrames = 2048;
  struct Block {
    Block* next;
    CanFrame frames[kBlockFrames];
  };

  void DropFront() KORLIN_REQUIRES(queueLock_);
  void FreeBlocks() KORLIN_REQUIRES(queueLock_);
  void ResetIfEmpty() KORLIN_REQUIRES(queueLock_);
  void EndWaking();

  // waits_: kWait for each WaitNotEmpty under way, plus kWaking while a
  // WakeWaiters keeps the event set for them. The count changes without the
  // lock; kWaking is set and cleared only under queueLock_.
  static constexpr std::uint32_t kWaking = 1;
  static constexpr std::uint32_t kWait = 2;

  platform::UniqueHandle notEmpty_;  // set while count_ > 0
  platform::Lock queueLock_;         // guards everything below and notEmpty_'s state
  Block* head_ KORLIN_GUARDED_BY(queueLock_) = nullptr;   // oldest block
  Block* tail_ KORLIN_GUARDED_BY(queueLock_) = nullptr;   // newest block
  Block* spare_ KORLIN_GUARDED_BY(queueLock_) = nullptr;  // one emptied block kept to avoid churn
  std::uint32_t headIndex_ KORLIN_GUARDED_BY(queueLock_) = 0;  // first frame in head_
  std::uint32_t tailIndex_ KORLIN_GUARDED_BY(queueLock_) = 0;  // next free position in tail_
  std::uint32_t count_ KORLIN_GUARDED_BY(queueLock_) = 0;
  // count_ != 0, stored under queueLock_ as the event is set and reset.
  std::atomic<bool> hasFrames_{false};
  std::atomic<std::uint32_t> waits_{0};
};

}  // namespace korlin

#endif  // KORLIN_FRAME_QUEUE_H_
