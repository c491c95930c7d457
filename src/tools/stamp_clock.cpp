// SPDX-License-Identifier: MIT

#include "tools/stamp_clock.h"

#include <cmath>
#include <cstdio>

namespace korlin::tools {
namespace {

constexpr double kHalfRange = 2147483648.0;  // ticks
constexpr double kSlack = 0.5;   // seconds a frame may take from its stamp to the host's queue
constexpr double kWindow = 2.0;  // seconds over which the freshest frame is kept
constexpr double kMeasureAfter = 10.0;  // seconds between the two frames that measure the tick
constexpr double kTolerance = 0.10;

}  // namespace

StampClock::StampClock(double unit, std::function<void(const std::string&)> warn)
    : unit_(unit), rate_(unit), warn_(std::move(warn)) {}

double StampClock::Start(std::uint32_t raw, double readTime) {
  started_ = true;
  lastRaw_ = raw;
  lastRead_ = readTime;
  ticks_ = 0;
  anchor_ = readTime;
  haveReference_ = false;
  haveBest_ = false;
  windowStart_ = readTime;
  return readTime;
}

double StampClock::Map(std::uint32_t raw, double readTime, std::optional<double> arrivedAfter) {
  if (!started_) return Start(raw, readTime);
  if (readTime - lastRead_ > kHalfRange * unit_) {  // silent longer than the stamps tell apart
    ++restarts_;
    return Start(raw, readTime);
  }
  const auto step = static_cast<std::int64_t>(static_cast<std::int32_t>(raw - lastRaw_));
  const std::int64_t ticks = ticks_ + step;
  double when = anchor_ + static_cast<double>(ticks) * rate_;
  if (when > readTime) {
    // Later than its read: the counter jumped ahead, or a fast clock drifted.
    if (when > readTime + kSlack &&
        static_cast<double>(step) * unit_ > 2 * (readTime - lastRead_) + kSlack) {
      ++restarts_;
      return Start(raw, readTime);
    }
    anchor_ -= when - readTime;
    when = readTime;
  } else if (arrivedAfter && when < *arrivedAfter - kSlack) {
    // Earlier than it can have come: a counter that went back, or a slow clock.
    if (step <= 0) {
      ++restarts_;
      return Start(raw, readTime);
    }
    anchor_ += *arrivedAfter - when;
    when = *arrivedAfter;
  }
  if (arrivedAfter) Sample(ticks, readTime);
  if (step > 0) {
    ticks_ = ticks;
    lastRaw_ = raw;
    lastRead_ = readTime;
  }
  return when;
}

void StampClock::Sample(std::int64_t ticks, double readTime) {
  const double offset = readTime - static_cast<double>(ticks) * unit_;
  if (!haveBest_ || offset < bestOffset_) {
    haveBest_ = true;
    bestOffset_ = offset;
    bestTicks_ = ticks;
    bestTime_ = readTime;
  }
  if (readTime - windowStart_ < kWindow) return;
  haveBest_ = false;
  windowStart_ = readTime;
  if (!haveReference_) {
    haveReference_ = true;
    referenceTicks_ = bestTicks_;
    referenceTime_ = bestTime_;
    return;
  }
  if (bestTime_ - referenceTime_ < kMeasureAfter || bestTicks_ <= referenceTicks_) return;
  const double measured =
      (bestTime_ - referenceTime_) / static_cast<double>(bestTicks_ - referenceTicks_);
  if (!(measured / unit_ > 0.5 && measured / unit_ < 2)) return;  // a restart came between
  anchor_ = bestTime_ - static_cast<double>(bestTicks_) * measured;
  rate_ = measured;
  if (!warned_ && std::fabs(measured / unit_ - 1) > kTolerance) {
    warned_ = true;
    if (warn_) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "the adapter's time stamps count %.1f us a tick, not the %g us set "
                    "(--stamp-unit)",
                    measured * 1e6, unit_ * 1e6);
      warn_(text);
    }
  }
}

}  // namespace korlin::tools
