// SPDX-License-Identifier: MIT

#include "hub/fanout/bounded_queue.h"

#include <algorithm>

namespace korlin::hub {

// Keeps one subscriber's events in a ring of fixed size, with send outcomes and the end beside it,
// all under one lock. Producers fill it through Deliver, Sent and Ended; the reader empties it
// with Take. A Take that finds nothing arms the queue, and the next arrival disarms it and wakes
// the reader once. A capacity of 0 becomes 1, because positions are taken modulo the capacity.
BoundedQueue::BoundedQueue(std::size_t capacity, std::function<void()> wake)
    : capacity_(std::max<std::size_t>(capacity, 1)), wake_(std::move(wake)), ring_(capacity_) {}

// Unlocks first, so that a wake function that calls Take does not deadlock; callers must touch no
// guarded member afterwards.
void BoundedQueue::WakeIfArmed(std::unique_lock<std::mutex>& lock) {
  if (!armed_) return;
  armed_ = false;
  lock.unlock();
  if (wake_) wake_();
}

void BoundedQueue::Deliver(const Event* events, std::size_t count) {
  std::unique_lock<std::mutex> lock(lock_);
  if (ended_) return;
  // Of a batch larger than the queue only its newest fit.
  if (count > capacity_) {
    dropped_ += count - capacity_;
    events += count - capacity_;
    count = capacity_;
  }
  // With capacity 4, size 3 and 2 new events, overflow is 1: head_ skips the oldest, size_ falls
  // to 2, and the copy fills the ring again.
  const std::size_t overflow = size_ + count > capacity_ ? size_ + count - capacity_ : 0;
  head_ = (head_ + overflow) % capacity_;
  size_ -= overflow;
  dropped_ += overflow;
  std::size_t tail = (head_ + size_) % capacity_;
  for (std::size_t i = 0; i < count; ++i) {
    ring_[tail] = events[i];
    tail = tail + 1 == capacity_ ? 0 : tail + 1;
  }
  size_ += count;
  if (count > 0) WakeIfArmed(lock);
}

void BoundedQueue::Sent(const SendOutcome& outcome) {
  std::unique_lock<std::mutex> lock(lock_);
  if (ended_) return;
  // Jobs' refusals may come every period: one outcome per channel holds
  // them until the next Take (which that outcome's arrival woke already).
  if (outcome.job) {
    for (SendOutcome& waiting : outcomes_) {
      if (!waiting.job || waiting.channel != outcome.channel) continue;
      waiting.refused += outcome.refused;
      waiting.reason = outcome.reason;
      return;
    }
  }
  outcomes_.push_back(outcome);
  WakeIfArmed(lock);
}

void BoundedQueue::Ended(const std::string& why) {
  std::unique_lock<std::mutex> lock(lock_);
  if (ended_) return;
  ended_ = why;
  WakeIfArmed(lock);
}

bool BoundedQueue::Take(std::size_t most, Batch* batch) {
  batch->events.clear();
  batch->outcomes.clear();
  batch->ended.reset();
  std::lock_guard<std::mutex> lock(lock_);
  const std::size_t n = std::min(most, size_);
  for (std::size_t i = 0; i < n; ++i) {
    batch->events.push_back(ring_[head_]);
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
  }
  size_ -= n;
  batch->outcomes.swap(outcomes_);
  // The end waits until the ring is empty, so the reader first gets the events kept before it.
  // ended_ stays set, and later Takes report it again.
  if (size_ == 0) batch->ended = ended_;
  batch->dropped = dropped_;
  const bool any = n > 0 || !batch->outcomes.empty() || batch->ended.has_value();
  if (!any) armed_ = true;
  return any;
}

std::uint64_t BoundedQueue::Dropped() const {
  std::lock_guard<std::mutex> lock(lock_);
  return dropped_;
}

}  // namespace korlin::hub
