// SPDX-License-Identifier: MIT
// What a web view's page costs the hub's channel threads per frame: the
// TrafficDigest's Deliver on batches of frames, as the fan-out hands them
// over, with one identifier, with random standard identifiers (the table
// full, every frame a row elsewhere in memory) and with random extended
// ones (the map), beside the same loop copying the frames alone.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "hub/fanout/traffic_digest.h"

namespace korlin::hub {
namespace {

constexpr std::size_t kBatch = 32;  // about what a saturated channel's receive brings

std::vector<Event> Frames(bool randomIds, bool extended) {
  std::mt19937 random(7);
  std::vector<Event> events(64 * 1024);
  for (std::size_t i = 0; i < events.size(); ++i) {
    Event& e = events[i];
    e.micros = static_cast<std::int64_t>(i) * 125;
    e.frame.canId = randomIds ? random() % (extended ? 0x20000000u : 0x800u) : 0x123;
    e.frame.isExtended = extended;
    e.frame.length = 8;
    for (auto& b : e.frame.data) b = static_cast<std::uint8_t>(random());
  }
  return events;
}

void Deliver(benchmark::State& state, bool randomIds, bool extended) {
  const std::vector<Event> events = Frames(randomIds, extended);
  TrafficDigest digest(250, 4096);
  DigestTake take;
  std::size_t at = 0, delivered = 0;
  for (auto _ : state) {
    digest.Deliver(&events[at], kBatch);
    at = (at + kBatch) % events.size();
    delivered += kBatch;
    if (delivered % 800 == 0) digest.Take(&take, false);  // ten looks a second at 8000 frames/s
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
}

void CopyAlone(benchmark::State& state) {
  const std::vector<Event> events = Frames(true, false);
  std::vector<Event> sink(kBatch);
  std::size_t at = 0, delivered = 0;
  for (auto _ : state) {
    std::copy(&events[at], &events[at] + kBatch, sink.begin());
    benchmark::DoNotOptimize(sink.data());
    at = (at + kBatch) % events.size();
    delivered += kBatch;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
}

BENCHMARK_CAPTURE(Deliver, one_identifier, false, false);
BENCHMARK_CAPTURE(Deliver, random_standard, true, false);
BENCHMARK_CAPTURE(Deliver, random_extended, true, true);
BENCHMARK(CopyAlone);

}  // namespace
}  // namespace korlin::hub

BENCHMARK_MAIN();
