// SPDX-License-Identifier: MIT
// Busy and idle bit times of a bus over the last second, in 10 ms buckets,
// so that the host's load = busy * 100 / (busy + idle) reads as the bus load.
#ifndef KORLIN_SIM_BUS_STATISTICS_H_
#define KORLIN_SIM_BUS_STATISTICS_H_

#include <array>
#include <chrono>
#include <cstdint>

namespace korlin::sim {

class BusStatistics {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBuckets = 100;
  static constexpr auto kBucketWidth = std::chrono::milliseconds(10);

  void Add(Clock::time_point when, std::uint32_t bits);
  // The window's busy bit times (at most the window's capacity at this bit
  // rate) and the rest as idle bit times.
  void Counts(Clock::time_point now, std::uint32_t bitRate, std::uint32_t* busy,
              std::uint32_t* idle) const;

 private:
  std::array<std::uint64_t, kBuckets> bits_{};
  std::array<std::int64_t, kBuckets> slot_{};  // bucket number held in each entry
};

}  // namespace korlin::sim

#endif  // KORLIN_SIM_BUS_STATISTICS_H_
