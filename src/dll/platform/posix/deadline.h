// SPDX-License-Identifier: MIT
// A point in time on the monotonic clock by which a wait gives up.
#ifndef KORLIN_PLATFORM_POSIX_DEADLINE_H_
#define KORLIN_PLATFORM_POSIX_DEADLINE_H_

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "dll/platform/platform.h"

namespace korlin::platform::posix {

// steady_clock is CLOCK_MONOTONIC here, so condition waits and ppoll agree.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // kInfinite gives a deadline that never passes.
  static Deadline After(std::uint32_t timeoutMs) {
    Deadline deadline;
    deadline.never_ = timeoutMs == kInfinite;
    if (!deadline.never_) deadline.at_ = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return deadline;
  }

  bool never() const { return never_; }
  Clock::time_point at() const { return at_; }
  bool Passed() const { return !never_ && Clock::now() >= at_; }

  // The time left, for ppoll: null when there is no limit.
  const timespec* Left(timespec* storage) const {
    if (never_) return nullptr;
    const auto left = std::max(Clock::duration::zero(), at_ - Clock::now());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    storage->tv_sec = static_cast<time_t>(seconds.count());
    storage->tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
    return storage;
  }

 private:
  bool never_ = true;
  Clock::time_point at_{};
};

}  // namespace korlin::platform::posix

#endif  // KORLIN_PLATFORM_POSIX_DEADLINE_H_
