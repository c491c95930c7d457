// SPDX-License-Identifier: MIT
// Where the fan-out delivers what one subscriber gets. A front end gives one
// per subscription: a BoundedQueue (bounded_queue.h) that its own thread
// drains, or a sink of its own that aggregates as frames come (counters per
// identifier, a recording).
//
// Contract: the fan-out calls these from its channel threads, one channel's
// calls never at the same time, and, for one subscription, never after
// Unsubscribe has returned. They must not block (a sink that cannot keep up
// drops, and counts what it dropped) and must not call the fan-out.
#ifndef KORLIN_HUB_FANOUT_SINK_H_
#define KORLIN_HUB_FANOUT_SINK_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "hub/fanout/event.h"

namespace korlin::hub {

// What became of frames a subscriber queued with FanOut::Send or a job: the
// adapter took `sent`; `refused` were not sent, for `reason`.
struct SendOutcome {
  std::uint16_t channel = 0;
  std::uint32_t sent = 0;
  std::uint32_t refused = 0;
  bool job = false;    // frames of a cyclic job (only their refusals are reported)
  std::string reason;  // empty when nothing was refused
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Events of one channel, oldest first.
  virtual void Deliver(const Event* events, std::size_t count) = 0;
  // Frames this subscription sent have gone out, or were refused.
  virtual void Sent(const SendOutcome& outcome) = 0;
  // The channel is gone (its adapter was unplugged or stopped answering, or
  // the hub stops): the subscription has ended and nothing more comes.
  virtual void Ended(const std::string& why) = 0;
};

}  // namespace korlin::hub

#endif  // KORLIN_HUB_FANOUT_SINK_H_
