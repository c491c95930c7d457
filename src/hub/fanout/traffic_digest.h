// SPDX-License-Identifier: MIT
// A sink that sums up one channel's traffic for a view that looks at it a
// fixed number of times a second, however fast the bus runs: what it takes
// at each look is bounded, never the whole stream.
//
// - per identifier (and format): the count, the first and last time seen,
//   the last frame and the bytes that changed since the previous look, in a
//   table of at most `identifierLimit` identifiers (frames of any beyond it
//   are counted, not listed);
// - the newest frames that pass the view's filter, at most `latestLimit`
//   per look, the ones that did not fit counted as skipped;
// - the channel's frames and bits (for the bus load) since the last look;
// - its status reports, the outcome of sends refused, and the end.
//
// Deliver, Sent and Ended come from the fan-out's channel thread; Take and
// SetFilter from the viewer's; one lock keeps them apart.
#ifndef KORLIN_HUB_FANOUT_TRAFFIC_DIGEST_H_
#define KORLIN_HUB_FANOUT_TRAFFIC_DIGEST_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "hub/fanout/sink.h"
#include "tools/frame_filter.h"

namespace korlin::hub {

// Bits of a frame on the wire without stuff bits: start of frame,
// arbitration, control, data, CRC, acknowledgement, end of frame and the
// intermission (47 for a standard frame with no data, 67 extended).
std::uint32_t FrameBits(const CanFrame& frame);

// Which frames the list of the newest shows.
struct DigestFilter {
  enum class Direction { kBoth, kReceived, kSent };
  std::vector<tools::FrameFilter> identifiers;  // candump's id:mask; none passes all
  Direction direction = Direction::kBoth;
  bool operator==(const DigestFilter&) const = default;
};

struct IdentifierRow {
  std::uint32_t canId = 0;
  bool extended = false;
  std::uint64_t count = 0;
  std::int64_t firstMicros = 0;
  std::int64_t lastMicros = 0;
  CanFrame last{};
  std::uint8_t changed = 0;  // bit i: data byte i changed since the previous take
};

struct DigestTake {
  std::uint64_t frames = 0;          // data and remote frames since the previous take
  std::uint64_t bits = 0;            // their bits (FrameBits)
  std::vector<Event> latest;         // the newest passing the filter, oldest first
  std::uint64_t skipped = 0;         // passed it but did not fit
  std::vector<IdentifierRow> rows;   // identifiers seen since the previous take
  std::uint64_t unlisted = 0;        // frames of identifiers beyond the table
  std::vector<Event> statusReports;  // oldest first
  std::uint64_t statusSkipped = 0;
  std::vector<SendOutcome> refusals;  // sends of this subscriber the channel refused
  std::optional<std::string> ended;   // the subscription has ended
};

class TrafficDigest : public Sink {
 public:
  TrafficDigest(std::size_t latestLimit, std::size_t identifierLimit);

  void Deliver(const Event* events, std::size_t count) override;
  void Sent(const SendOutcome& outcome) override;
  void Ended(const std::string& why) override;

  // From the next frame on.
  void SetFilter(const DigestFilter& filter);
  // Replaces `take` with what came since the previous Take; without
  // `rows`, the identifiers seen stay for a later take that wants them
  // (their changed bytes summed up until then).
  void Take(DigestTake* take, bool rows = true);

 private:
  void Count(const Event& event);  // lock_ held
  static bool Shows(const DigestFilter& filter, const Event& event);

  const std::size_t latestLimit_;
  const std::size_t identifierLimit_;

  struct Entry {
    IdentifierRow row;
    bool touched = false;  // listed in touched_
  };

  // Everything below is guarded by lock_.
  std::mutex lock_;
  DigestFilter filter_;
  // The table: entries_ in the order first seen, found through a slot per
  // standard identifier and a map for extended ones (no hashing on the
  // common path).
  std::vector<Entry> entries_;
  std::vector<std::int32_t> standardSlot_;                     // by id; -1: none yet
  std::unordered_map<std::uint32_t, std::int32_t> otherSlot_;  // by the id with kExtendedFlag
  std::vector<std::int32_t> touched_;                          // entries seen since the last take
  std::vector<Event> ring_;                                    // the newest passing the filter
  std::size_t ringHead_ = 0;                                   // the oldest entry once full
  DigestTake pending_;  // counters, status reports, refusals and the end
};

}  // namespace korlin::hub

#endif  // KORLIN_HUB_FANOUT_TRAFFIC_DIGEST_H_
