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

void FrameQueue::AppendRun(const CanFrame* frames, std::uint32_t n, Wake wake) {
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
  if (!wasEmpty) return;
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
  if (count_ == 0 && !waking_) platform::ResetEvent(notEmpty_.Get());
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
  {
    platform::LockGuard guard(queueLock_);
    ++waiters_;
  }
  const platform::WaitResult result = platform::WaitFor(notEmpty_.Get(), timeoutMs);
  platform::LockGuard guard(queueLock_);
  if (--waiters_ == 0 && waking_) {
    waking_ = false;
    ResetIfEmpty();
  }
  return result;
}

void FrameQueue::WakeWaiters() {
  platform::LockGuard guard(queueLock_);
  if (waiters_ == 0) return;
  // The event stays set, empty queue or not, until the last waiter has seen
  // it: a reset in between could put a waiter that has not run yet back to
  // sleep.
  waking_ = true;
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
