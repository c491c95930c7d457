// SPDX-License-Identifier: MIT
// What the fan-out hands its subscribers: one frame or status report of a
// served channel, stamped in host time once for every subscriber.
#ifndef KORLIN_HUB_FANOUT_EVENT_H_
#define KORLIN_HUB_FANOUT_EVENT_H_

#include <cstdint>

#include "korlin.h"

namespace korlin::hub {

// A subscriber, as Subscribe hands it out; 0 is nobody (the bus).
using SubscriberId = std::uint32_t;

struct Event {
  enum class Kind : std::uint8_t {
    kFrame,   // a data or remote frame: received, or sent by a subscriber
    kStatus,  // the adapter's status report (frame: as VCI_GetReference type 30 gives it)
  };
  Kind kind = Kind::kFrame;
  std::uint16_t channel = 0;  // the fan-out's channel index
  SubscriberId origin = 0;    // who sent it through the hub; 0: received from the bus
  std::int64_t micros = 0;    // host time, microseconds since 1970
  CanFrame frame{};
};

}  // namespace korlin::hub

#endif  // KORLIN_HUB_FANOUT_EVENT_H_
