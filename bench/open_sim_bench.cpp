// SPDX-License-Identifier: MIT
// What one VCI_OpenDevice costs, with the adapters the device directory
// holds beside the one opened: 1 or 32 answering adapters, and 1 or 4 hung
// drivers (their sockets listen, but nobody accepts and the backlogs are
// full, as with a driver stopped by SIGSTOP). Every open makes five
// enumerations of the directory. Only the open is timed; each is followed
// by a close with device type 0 (one answered reset).
//
// Run pinned to two and to four cores, for example
//   taskset -c 0,1 open_sim_bench;  taskset -c 0-3 open_sim_bench
#include <benchmark/benchmark.h>

#include "bench/bench_rig.h"
#include "tests/platform/posix/socket_peer.h"

namespace korlin::bench {
namespace {

// Arguments: answering adapters (device 0 is the first), hung drivers.
void BM_Open(benchmark::State& state) {
  Rig rig;
  const auto answering = static_cast<int>(state.range(0));
  const auto hung = static_cast<int>(state.range(1));
  for (int i = 0; i < answering; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "a%02d", i);
    rig.AddResponder(name);
  }
  std::vector<std::unique_ptr<testing::HungAdapter>> drivers;
  for (int i = 0; i < hung; ++i) {
    drivers.push_back(
        std::make_unique<testing::HungAdapter>(rig.root() + "/h" + std::to_string(i)));
  }
  std::vector<std::int64_t> opens;
  for (auto _ : state) {
    const std::int64_t t0 = NowNs();
    const bool opened = VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0) == 1;
    const std::int64_t t1 = NowNs();
    if (!opened) return state.SkipWithError("open");
    state.SetIterationTime(static_cast<double>(t1 - t0) / 1e9);
    opens.push_back(t1 - t0);
    VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0);
  }
  const Percentiles p = PercentilesOf(opens);
  state.counters["open_p50_us"] = p.p50;
  state.counters["open_p99_us"] = p.p99;
}
BENCHMARK(BM_Open)
    ->ArgNames({"adapters", "hung"})
    ->Args({1, 0})
    ->Args({32, 0})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
// A hung driver used to cost about a second per enumeration: few rounds.
BENCHMARK(BM_Open)
    ->ArgNames({"adapters", "hung"})
    ->Args({1, 1})
    ->Args({1, 4})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The hung adapter's own open: it fails, and how long that takes.
void BM_OpenOfHungAdapter(benchmark::State& state) {
  Rig rig;
  testing::HungAdapter driver(rig.root() + "/h0");
  for (auto _ : state) {
    const std::int64_t t0 = NowNs();
    const bool opened = VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0) == 1;
    state.SetIterationTime(static_cast<double>(NowNs() - t0) / 1e9);
    if (opened) VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0);
  }
}
BENCHMARK(BM_OpenOfHungAdapter)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korlin::bench
