// SPDX-License-Identifier: MIT

#include "dll/base/frame_queue.h"

#include <algorithm>
#include <cstring>

namespace korlin {

FrameQueue::FrameQueue() : notEmpty_(platform::NewEvent(/*manualReset=*/true)) {}

// The lock and the event go with the members, after the frames' storage.
FrameQueue::~FrameQueue() { FreeBlocks(); }

void FrameQueue::FreeBlocks() {
  while (head_ != nullptr) {
    Block* next = head_->next;
    delete head_;
    head_ = next;
  }
  delete spare_;
  head_ = tail_ = spare_ = nullptr;
  headIndex_ = tailIndex_ = count_ = 0;
}

void FrameQueue::Append(const CanFrame& frame) { AppendRun(&frame, 1); }

void FrameQueue::AppendRun(const CanFrame* frames, std::uint32_t n, Wake wake,
                           std::uint32_t limit) {
  if (n == 0) return;
  platform::LockGuard guard(queueLock_);
  const bool wasEmpty = count_ == 0;
  for (std::uint32_t done = 0; done < n;) {
    if (tail_ == nullptr || tailIndex_ == kBlockFrames) {
      Block* block = spare_ != nullptr ? spare_ : new Block;
      spare_ = nullptr;
      block->next = nullptr;
      if (tail_ == nullptr) {
        head_ = block;
        headIndex_ = 0;
      } else {
        tail_->next = block;
      }
      tail_ = block;
      tailIndex_ = 0;
    }
    const std::uint32_t run = std::min(n - done, kBlockFrames - tailIndex_);
    std::memcpy(&tail_->frames[tailIndex_], frames + done, run * sizeof(CanFrame));
    tailIndex_ += run;
    done += run;
  }
  count_ += n;
  while (count_ > limit) DropFront();
  if (!wasEmpty) return;
  hasFrames_.store(true, std::memory_order_release);
  if (wake == Wake::kDeferred) {
    platform::SetEventDeferringWake(notEmpty_.Get());
  } else {
    platform::SetEvent(notEmpty_.Get());
  }
}

std::uint32_t FrameQueue::Count() {
  platform::LockGuard guard(queueLock_);
  return count_;
}

CanFrame FrameQueue::CopyOldest() {
  platform::LockGuard guard(queueLock_);
  if (count_ == 0) return CanFrame{};
  return head_->frames[headIndex_];
}

// Drops the oldest frame; the caller holds the lock and count_ > 0.
void FrameQueue::DropFront() {
  --count_;
  if (++headIndex_ == kBlockFrames || count_ == 0) {
    Block* emptied = head_;
    head_ = count_ == 0 ? nullptr : head_->next;
    if (head_ == nullptr) tail_ = nullptr;
    headIndex_ = 0;
    if (spare_ == nullptr) {
      spare_ = emptied;
    } else {
      delete emptied;
    }
  }
}

void FrameQueue::ResetIfEmpty() {
  if (count_ != 0) return;
  hasFrames_.store(false, std::memory_order_relaxed);
  if ((waits_.load() & kWaking) == 0) platform::ResetEvent(notEmpty_.Get());
}

void FrameQueue::RemoveOldest() {
  platform::LockGuard guard(queueLock_);
  if (count_ != 0) DropFront();
  ResetIfEmpty();
}

void FrameQueue::RemoveAll() {
  platform::LockGuard guard(queueLock_);
  FreeBlocks();
  ResetIfEmpty();
}

platform::WaitResult FrameQueue::WaitNotEmpty(std::uint32_t timeoutMs) {
  // The event is set while frames are queued: the wait would end at once.
  if (hasFrames_.load(std::memory_order_acquire)) return platform::WaitResult::kSignalled;
  waits_.fetch_add(kWait);
  const platform::WaitResult result = platform::WaitFor(notEmpty_.Get(), timeoutMs);
  // The last of the waits a WakeWaiters ended lets the event go back to
  // following the queue.
  if (waits_.fetch_sub(kWait) == (kWait | kWaking)) EndWaking();
  return result;
}

void FrameQueue::EndWaking() {
  platform::LockGuard guard(queueLock_);
  // A wait that began meanwhile is the last one now, and ends the waking.
  std::uint32_t alone = kWaking;
  if (waits_.compare_exchange_strong(alone, 0)) ResetIfEmpty();
}

void FrameQueue::WakeWaiters() {
  platform::LockGuard guard(queueLock_);
  // The event stays set, empty queue or not, until the last waiter has seen
  // it: a reset in between could put a waiter that has not run yet back to
  // sleep. A waiter that leaves before kWaking is set needs no wake-up; one
  // that leaves after it waits for this lock in EndWaking, by when the event
  // is set.
  std::uint32_t seen = waits_.load();
  do {
    if (seen < kWait) return;
  } while (!waits_.compare_exchange_weak(seen, seen | kWaking));
  platform::SetEvent(notEmpty_.Get());
}

std::uint32_t FrameQueue::TakeOldest(CanFrame* out, std::uint32_t room) {
  platform::LockGuard guard(queueLock_);
  const std::uint32_t n = std::min(count_, room);
  std::uint32_t taken = 0;
  while (taken < n) {
    const std::uint32_t inBlock = (head_ == tail_ ? tailIndex_ : kBlockFrames) - headIndex_;
    const std::uint32_t run = std::min(n - taken, inBlock);
    std::memcpy(out + taken, &head_->frames[headIndex_], run * sizeof(CanFrame));
    taken += run;
    // Consume the run: all but the last frame by index, the last through
    // DropFront so that an emptied block is released.
    count_ -= run - 1;
    headIndex_ += run - 1;
    DropFront();
  }
  ResetIfEmpty();
  return taken;
}

}  // namespace korlin
