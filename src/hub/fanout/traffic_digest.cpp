// SPDX-License-Identifier: MIT

#include "hub/fanout/traffic_digest.h"

#include <algorithm>

#include "tools/socketcan.h"

namespace korlin::hub {
namespace {

// Status reports and refusals kept between two takes; a view that looks
// ten times a second never sees this many.
constexpr std::size_t kStatusLimit = 256;
constexpr std::size_t kRefusalLimit = 64;

}  // namespace

std::uint32_t FrameBits(const CanFrame& frame) {
  const std::uint32_t length = std::min<std::uint32_t>(frame.length & 0x0F, 8);
  const std::uint32_t data = frame.isRemote ? 0 : 8 * length;
  return (frame.isExtended ? 67u : 47u) + data;
}

TrafficDigest::TrafficDigest(std::size_t latestLimit, std::size_t identifierLimit)
    : latestLimit_(latestLimit), identifierLimit_(identifierLimit), standardSlot_(2048, -1) {
  ring_.reserve(latestLimit_);
}

bool TrafficDigest::Shows(const DigestFilter& filter, const Event& event) {
  const bool sent = event.origin != 0;
  if (filter.direction == DigestFilter::Direction::kReceived && sent) return false;
  if (filter.direction == DigestFilter::Direction::kSent && !sent) return false;
  return filter.identifiers.empty() ||
         tools::Passes(filter.identifiers, tools::SocketCanFrameOf(event.frame));
}

void TrafficDigest::Count(const Event& event) {
  const CanFrame& frame = event.frame;
  ++pending_.frames;
  pending_.bits += FrameBits(frame);

  std::int32_t* slot = nullptr;
  const std::uint32_t key = frame.canId | (frame.isExtended ? tools::kExtendedFlag : 0);
  if (key < standardSlot_.size()) {
    slot = &standardSlot_[key];
  } else if (const auto found = otherSlot_.find(key); found != otherSlot_.end()) {
    slot = &found->second;
  } else if (entries_.size() < identifierLimit_) {
    slot = &otherSlot_.emplace(key, -1).first->second;
  }
  if (slot != nullptr && *slot < 0 && entries_.size() < identifierLimit_) {
    Entry entry;
    entry.row.canId = frame.canId;
    entry.row.extended = frame.isExtended != 0;
    entry.row.firstMicros = event.micros;
    *slot = static_cast<std::int32_t>(entries_.size());
    entries_.push_back(entry);
  }
  if (slot == nullptr || *slot < 0) {
    ++pending_.unlisted;
  } else {
    Entry& entry = entries_[static_cast<std::size_t>(*slot)];
    IdentifierRow& row = entry.row;
    if (row.count > 0) {
      const unsigned before = row.last.isRemote ? 0 : std::min(row.last.length & 0x0F, 8);
      const unsigned now = frame.isRemote ? 0 : std::min(frame.length & 0x0F, 8);
      for (unsigned i = 0; i < std::max(before, now); ++i) {
        if (i >= before || i >= now || row.last.data[i] != frame.data[i]) {
          row.changed = static_cast<std::uint8_t>(row.changed | (1u << i));
        }
      }
    }
    ++row.count;
    row.lastMicros = event.micros;
    row.last = frame;
    if (!entry.touched) {
      entry.touched = true;
      touched_.push_back(*slot);
    }
  }

  if (latestLimit_ == 0 || !Shows(filter_, event)) return;
  if (ring_.size() < latestLimit_) {
    ring_.push_back(event);
  } else {
    ring_[ringHead_] = event;
    ringHead_ = (ringHead_ + 1) % latestLimit_;
    ++pending_.skipped;
  }
}

void TrafficDigest::Deliver(const Event* events, std::size_t count) {
  std::lock_guard<std::mutex> lock(lock_);
  for (std::size_t i = 0; i < count; ++i) {
    const Event& e = events[i];
    if (e.kind == Event::Kind::kFrame) {
      Count(e);
    } else if (pending_.statusReports.size() < kStatusLimit) {
      pending_.statusReports.push_back(e);
    } else {
      ++pending_.statusSkipped;
    }
  }
}

void TrafficDigest::Sent(const SendOutcome& outcome) {
  if (outcome.refused == 0) return;
  std::lock_guard<std::mutex> lock(lock_);
  if (pending_.refusals.size() < kRefusalLimit) pending_.refusals.push_back(outcome);
}

void TrafficDigest::Ended(const std::string& why) {
  std::lock_guard<std::mutex> lock(lock_);
  pending_.ended = why;
}

void TrafficDigest::SetFilter(const DigestFilter& filter) {
  std::lock_guard<std::mutex> lock(lock_);
  filter_ = filter;
}

void TrafficDigest::Take(DigestTake* take, bool rows) {
  take->rows.clear();
  take->latest.clear();
  std::lock_guard<std::mutex> lock(lock_);
  take->frames = pending_.frames;
  take->bits = pending_.bits;
  take->skipped = pending_.skipped;
  take->unlisted = pending_.unlisted;
  take->statusSkipped = pending_.statusSkipped;
  take->statusReports.swap(pending_.statusReports);
  take->refusals.swap(pending_.refusals);
  take->ended = pending_.ended;
  pending_.statusReports.clear();
  pending_.refusals.clear();
  pending_.frames = pending_.bits = pending_.skipped = pending_.unlisted = 0;
  pending_.statusSkipped = 0;

  if (rows) {
    take->rows.reserve(touched_.size());
    for (const std::int32_t index : touched_) {
      Entry& entry = entries_[static_cast<std::size_t>(index)];
      take->rows.push_back(entry.row);
      entry.row.changed = 0;
      entry.touched = false;
    }
    touched_.clear();
  }
  take->latest.insert(take->latest.end(), ring_.begin() + static_cast<std::ptrdiff_t>(ringHead_),
                      ring_.end());
  take->latest.insert(take->latest.end(), ring_.begin(),
                      ring_.begin() + static_cast<std::ptrdiff_t>(ringHead_));
  ring_.clear();
  ringHead_ = 0;
}

}  // namespace korlin::hub
