// SPDX-License-Identifier: MIT
// The sink of one subscriber that a front end's own thread drains: at most
// `capacity` events; when a new one finds it full, the oldest is dropped and
// counted, so a subscriber that reads slowly loses its own oldest frames and
// slows nobody else. Send outcomes and the end are kept apart and never
// dropped (a subscriber has only so many sends pending; the refusals of its
// cyclic jobs, which may come every period, add up in one outcome per
// channel).
#ifndef KORLIN_HUB_FANOUT_BOUNDED_QUEUE_H_
#define KORLIN_HUB_FANOUT_BOUNDED_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hub/fanout/sink.h"

namespace korlin::hub {

class BoundedQueue : public Sink {
 public:
  // `wake` runs on the delivering thread, with no lock of the queue held,
  // when something arrives after a Take found nothing; it must not block.
  BoundedQueue(std::size_t capacity, std::function<void()> wake);

  void Deliver(const Event* events, std::size_t count) override;
  void Sent(const SendOutcome& outcome) override;
  void Ended(const std::string& why) override;

  struct Batch {
    std::vector<Event> events;
    std::vector<SendOutcome> outcomes;
    std::optional<std::string> ended;  // set once the subscription has ended
    std::uint64_t dropped = 0;         // all events dropped so far
  };
  // Replaces `batch` with up to `most` of the oldest events and every
  // outcome (and the end, once nothing else is left). False when there was
  // nothing: the next arrival calls `wake`.
  bool Take(std::size_t most, Batch* batch);

  std::uint64_t Dropped() const;

 private:
  void WakeIfArmed(std::unique_lock<std::mutex>& lock);

  const std::size_t capacity_;
  const std::function<void()> wake_;
  mutable std::mutex lock_;
  std::vector<Event> ring_;  // guarded by lock_
  std::size_t head_ = 0;     // guarded by lock_
  std::size_t size_ = 0;     // guarded by lock_
  std::uint64_t dropped_ = 0;
  std::vector<SendOutcome> outcomes_;
  std::optional<std::string> ended_;
  bool armed_ = false;  // a Take found nothing: the next arrival wakes
};

}  // namespace korlin::hub

#endif  // KORLIN_HUB_FANOUT_BOUNDED_QUEUE_H_
