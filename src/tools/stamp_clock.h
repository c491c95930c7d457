// SPDX-License-Identifier: MIT
// The adapter's frame stamps as host time, one clock per channel.
//
// The adapter stamps every frame with a 32-bit tick counter (100 us a tick
// on korlin-sim; the adapter does not say). The ticks are unwrapped into one
// growing count, and host time = anchor + ticks x seconds per tick:
//
// - a frame cannot have been stamped after the host read it, so one that
//   would map later than its read moves the anchor back (the lowest offset
//   seen wins);
// - a frame read while the host was waiting arrived after the previous read
//   that emptied the queue; one that maps well before that, or well after
//   its read, means the counter restarted (a resume, a replug) or ran
//   through more than its range unseen: the clock starts again from it;
// - seconds per tick are measured between such fresh frames at least ten
//   seconds apart, which corrects the drift between the two clocks; a
//   measured tick more than 10% off the setting is reported once.
//
// A tighter offset can map a frame a little before one mapped earlier: the
// caller keeps the frames of a channel in order.
#ifndef KORLIN_TOOLS_STAMP_CLOCK_H_
#define KORLIN_TOOLS_STAMP_CLOCK_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korlin::tools {

class StampClock {
 public:
  // `unit`: seconds per tick as set; `warn` hears of a tick far off it.
  explicit StampClock(double unit = 100e-6, std::function<void(const std::string&)> warn = {});

  // Host time (seconds since the epoch) of a frame stamped `raw`, read at
  // `readTime`; `arrivedAfter`, when known, a time before which it cannot
  // have reached the host.
  double Map(std::uint32_t raw, double readTime, std::optional<double> arrivedAfter = {});

  double Rate() const { return rate_; }
  int Restarts() const { return restarts_; }

 private:
  double Start(std::uint32_t raw, double readTime);
  void Sample(std::int64_t ticks, double readTime);

  double unit_;
  double rate_;
  std::function<void(const std::string&)> warn_;
  bool warned_ = false;
  bool started_ = false;
  std::uint32_t lastRaw_ = 0;
  double lastRead_ = 0;
  std::int64_t ticks_ = 0;
  double anchor_ = 0;
  bool haveReference_ = false;
  std::int64_t referenceTicks_ = 0;
  double referenceTime_ = 0;
  double windowStart_ = 0;
  bool haveBest_ = false;
  double bestOffset_ = 0;
  std::int64_t bestTicks_ = 0;
  double bestTime_ = 0;
  int restarts_ = 0;
};

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_STAMP_CLOCK_H_
