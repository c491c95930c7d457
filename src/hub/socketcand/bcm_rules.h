// SPDX-License-Identifier: MIT
// What a BCM-mode connection has asked to receive: per identifier, every
// frame (`subscribe`, or `filter` with length 0) or only frames whose bytes
// under a mask changed (`filter`), each at most once per its throttle time.
// A frame that comes while its identifier is throttled is held, the newest
// one, and delivered when the throttle time is over. Pure: the caller gives
// the time.
#ifndef KORLIN_HUB_SOCKETCAND_BCM_RULES_H_
#define KORLIN_HUB_SOCKETCAND_BCM_RULES_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "hub/fanout/event.h"

namespace korlin::hub::socketcand {

class BcmRules {
 public:
  // Identifiers with a rule, at most (as many as there are standard ones),
  // so that what a client asks for cannot grow the hub's memory.
  static constexpr std::size_t kMostRules = 2048;

  // Replaces the rule of the identifier. `mask` empty: every frame. False
  // for a new identifier when kMostRules have one.
  bool Set(std::uint32_t id, bool extended, std::uint64_t throttleMicros,
           std::vector<std::uint8_t> mask);
  // False when the identifier had no rule.
  bool Remove(std::uint32_t id, bool extended);
  bool Empty() const { return rules_.empty(); }

  // Whether a received data frame is delivered now (at `now`, microseconds
  // on a steady clock); a throttled one may be held instead.
  bool Offer(const Event& event, std::int64_t now);
  // Held frames whose throttle time is over, oldest identifier first.
  void TakeDue(std::int64_t now, std::vector<Event>* out);
  // When the next held frame is due.
  std::optional<std::int64_t> NextDue() const;

 private:
  struct Rule {
    std::uint64_t throttle = 0;
    std::vector<std::uint8_t> mask;
    bool seen = false;  // a frame came: last holds its length and data
    std::uint8_t lastLength = 0;
    std::uint8_t last[8] = {};
    bool delivered = false;
    std::int64_t deliveredAt = 0;
    std::optional<Event> held;
  };
  static std::uint32_t KeyOf(std::uint32_t id, bool extended);
  bool Changed(Rule& rule, const CanFrame& frame) const;

  std::map<std::uint32_t, Rule> rules_;
};

}  // namespace korlin::hub::socketcand

#endif  // KORLIN_HUB_SOCKETCAND_BCM_RULES_H_
