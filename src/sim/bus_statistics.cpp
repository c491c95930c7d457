// SPDX-License-Identifier: MIT

#include "sim/bus_statistics.h"

namespace korlin::sim {

namespace {

std::int64_t BucketOf(BusStatistics::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() /
         BusStatistics::kBucketWidth.count();
}

}  // namespace

void BusStatistics::Add(Clock::time_point when, std::uint32_t bits) {
  const std::int64_t b = BucketOf(when);
  const std::size_t i = static_cast<std::size_t>(b % kBuckets);
  // Another number means the entry is left from an earlier lap: buckets 1134 and 1234 share index
  // 34.
  if (slot_[i] != b) {
    slot_[i] = b;
    bits_[i] = 0;
  }
  bits_[i] += bits;
}

void BusStatistics::Counts(Clock::time_point now, std::uint32_t bitRate, std::uint32_t* busy,
                           std::uint32_t* idle) const {
  const std::int64_t newest = BucketOf(now);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    if (slot_[i] > newest - kBuckets && slot_[i] <= newest) sum += bits_[i];
  }
  const std::uint64_t capacity = bitRate;  // one second of bit times
  // Capped so that the idle subtraction cannot go below zero.
  if (sum > capacity) sum = capacity;
  *busy = static_cast<std::uint32_t>(sum);
  *idle = static_cast<std::uint32_t>(capacity - sum);
}

}  // namespace korlin::sim
