// SPDX-License-Identifier: MIT
// The virtual adapter's frame path as a host sees it over the device
// directory: one adapter's frames reach another's host reader through a bus.
//   SimDelivery: data frames per second delivered unpaced.
//   SimPacing/bitrate: frames per second on a paced bus against the bus's
//   theoretical rate (bit rate / frame bits), error in percent.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "bench/bench_rig.h"
#include "sim/simulator.h"

namespace {

using namespace korlin::sim;
using korlin::bench::ConnectSocket;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> Batch() {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 3; ++i) {
    std::uint8_t f[19] = {0, 0, 0, 0, 0, 0, 0x08};
    PutLe32(f + 7, 0x123u << 5);
    for (int j = 0; j < 8; ++j) f[11 + j] = static_cast<std::uint8_t>(0x5A + j);
    out.insert(out.end(), f, f + 19);
  }
  return out;
}

// Two adapters on one bus, a writer on the first's frame-out pipe and a reader
// on the second's frame-in pipe.
struct Rig {
  Rig(bool paced, std::uint8_t btr0, std::uint8_t btr1)
      : rig({.pacing = paced, .libraryHost = false}) {
    AdapterOptions ao;
    ao.firmwareVersion = 0x0101;  // no acknowledgements: nobody reads them here
    ao.recordLimit = 0;
    sender = &rig.AddAdapter("sim00", ao);
    receiver = &rig.AddAdapter("sim01", ao);
    rig.Join("bench", {sender, receiver}, {0});
    for (Adapter* a : {sender, receiver}) StartPeerChannel(*a, 0, btr0, btr1);
    out = ConnectSocket(rig.PathOf(*sender) + "/PIPE03");
    in = ConnectSocket(rig.PathOf(*receiver) + "/PIPE02");
    writer = std::thread([this] {
      const auto batch = Batch();
      while (!stop.load()) {
        pollfd p{out, POLLOUT, 0};
        if (::poll(&p, 1, 50) > 0) ::send(out, batch.data(), batch.size(), MSG_NOSIGNAL);
      }
    });
  }
  ~Rig() {
    stop.store(true);
    writer.join();
    ::close(out);
    ::close(in);
  }
  // Data frames in the next transfer; 0 after 1 s of silence.
  int ReadFrames() {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return 0;
    const ssize_t n = ::recv(in, buffer, sizeof(buffer), 0);
    int frames = 0;
    for (ssize_t i = 0; i + 19 <= n; i += 19) frames += buffer[i + 4] == 0;
    return frames;
  }

  korlin::test::SimRig rig;
  Adapter* sender = nullptr;
  Adapter* receiver = nullptr;
  int out = -1, in = -1;
  std::atomic<bool> stop{false};
  std::thread writer;
  std::uint8_t buffer[1216];
};

void SimDelivery(benchmark::State& state) {
  Rig rig(false, 0x00, 0x14);
  std::int64_t frames = 0;
  for (auto _ : state) frames += rig.ReadFrames();
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["lost_in_adapter"] = static_cast<double>(rig.receiver->LostFrames());
}
BENCHMARK(SimDelivery)->UseRealTime()->MinTime(2.0);

void SimPacing(benchmark::State& state) {
  const bool fast = state.range(0) == 1000000;
  Rig rig(true, 0x00, fast ? 0x14 : 0x1C);
  BusFrame frame = DecodeHostFrame(Batch().data()).frame;
  const double theoretical = static_cast<double>(state.range(0)) / FrameBitCount(frame);
  double measured = 0;
  for (auto _ : state) {
    while (rig.ReadFrames() == 0) {
    }
    const auto begin = Clock::now();
    std::int64_t frames = 0;
    while (Clock::now() - begin < std::chrono::seconds(3)) frames += rig.ReadFrames();
    measured = frames / std::chrono::duration<double>(Clock::now() - begin).count();
  }
  state.counters["frames_per_s"] = measured;
  state.counters["theoretical_per_s"] = theoretical;
  state.counters["error_pct"] = 100.0 * (measured - theoretical) / theoretical;
}
BENCHMARK(SimPacing)->Arg(500000)->Arg(1000000)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
