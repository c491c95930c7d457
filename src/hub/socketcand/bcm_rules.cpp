// SPDX-License-Identifier: MIT

#include "hub/socketcand/bcm_rules.h"

#include <algorithm>

namespace korlin::hub::socketcand {

// Decides which received events pass, with one rule per identifier; bit 31 of the key keeps
// standard 123 and extended 123 apart. Offer finds the rule, lets Changed compare the frame with
// the one before, and delivers the event or holds it. The caller asks NextDue when to come back
// and then collects held events with TakeDue.
std::uint32_t BcmRules::KeyOf(std::uint32_t id, bool extended) {
  return (id & 0x1FFFFFFF) | (extended ? 0x80000000u : 0);
}

bool BcmRules::Set(std::uint32_t id, bool extended, std::uint64_t throttleMicros,
                   std::vector<std::uint8_t> mask) {
  const std::uint32_t key = KeyOf(id, extended);
  if (rules_.size() >= kMostRules && rules_.find(key) == rules_.end()) return false;
  // A fresh rule forgets the old data, delivery time and held event, so the next data frame passes
  // at once.
  Rule rule;
  rule.throttle = throttleMicros;
  rule.mask = std::move(mask);
  rules_[key] = std::move(rule);
  return true;
}

bool BcmRules::Remove(std::uint32_t id, bool extended) {
  return rules_.erase(KeyOf(id, extended)) > 0;
}

bool BcmRules::Changed(Rule& rule, const CanFrame& frame) const {
  const std::uint8_t length = std::min<std::uint8_t>(frame.length & 0x0F, 8);
  bool changed = rule.mask.empty() || !rule.seen || length != rule.lastLength;
  // The mask must not exceed the 8 bytes of last. Under mask F0, 12 to 15 is no change, but 12 to
  // 22 is.
  for (std::size_t i = 0; i < rule.mask.size() && !changed; ++i) {
    const std::uint8_t now = i < length ? frame.data[i] : 0;
    changed = ((now ^ rule.last[i]) & rule.mask[i]) != 0;
  }
  // Updated for unchanged and throttled frames too, so the comparison is with the previous frame,
  // not the last delivered one.
  rule.seen = true;
  rule.lastLength = length;
  for (std::size_t i = 0; i < 8; ++i) rule.last[i] = i < length ? frame.data[i] : 0;
  return changed;
}

bool BcmRules::Offer(const Event& event, std::int64_t now) {
  if (event.kind != Event::Kind::kFrame || event.frame.isRemote) return false;
  const auto it = rules_.find(KeyOf(event.frame.canId, event.frame.isExtended != 0));
  if (it == rules_.end()) return false;
  Rule& rule = it->second;
  if (!Changed(rule, event.frame)) return false;
  if (!rule.delivered || now - rule.deliveredAt >= static_cast<std::int64_t>(rule.throttle)) {
    rule.delivered = true;
    rule.deliveredAt = now;
    // An older held event must not follow the newer one delivered here.
    rule.held.reset();
    return true;
  }
  rule.held = event;
  return false;
}

void BcmRules::TakeDue(std::int64_t now, std::vector<Event>* out) {
  for (auto& [key, rule] : rules_) {
    if (rule.held && now - rule.deliveredAt >= static_cast<std::int64_t>(rule.throttle)) {
      out->push_back(*rule.held);
      rule.held.reset();
      rule.deliveredAt = now;
    }
  }
}

std::optional<std::int64_t> BcmRules::NextDue() const {
  std::optional<std::int64_t> next;
  for (const auto& [key, rule] : rules_) {
    if (!rule.held) continue;
    const std::int64_t due = rule.deliveredAt + static_cast<std::int64_t>(rule.throttle);
    if (!next || due < *next) next = due;
  }
  return next;
}

}  // namespace korlin::hub::socketcand
