// SPDX-License-Identifier: MIT
// The library end to end over the POSIX sockets of a device directory, each
// figure beside its bare baseline measured in the same run:
//
//   ReceiveThroughput   korlin-sim floods channel 0 with full 64-frame
//                       transfers; VCI_Receive in batches of 64 against a
//                       bare recv() loop on the same frame-in socket and
//                       against the two-thread floor (a reader thread
//                       handing each transfer to the consumer), with the
//                       CPU time per frame of each side's threads.
//   ReceiveLatency      from the adapter's write to VCI_Receive returning the
//                       frame to a waiting caller, against one thread blocked
//                       in recv() on the same kind of socket.
//   CommandRoundTrip    VCI_StartCAN against the same packet written and its
//                       16-byte reply read by a bare client, and a bare
//                       16-byte echo over a socket pair; _Compared measures
//                       the echo, a three-hand-off floor and the library in
//                       alternating turns of one run.
//   Transmit3000        VCI_Transmit of 3000 frames with acknowledgements
//                       against a bare client writing the same batches, and
//                       the floor: the bare client with a relay thread
//                       taking the acknowledgements.
//   OpenClose and its parts: enumeration, pipe connects, the control
//                       request, thread start and join, the reset exchange.
//
// "Model" runs talk to the full device model, whose own reply and frame-in
// threads add a wake-up of theirs; "Direct" runs talk to a responder that
// answers in the transport thread that read the command, which leaves only
// the library's own work between the two figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <thread>

#include "bench/bench_rig.h"
#include "bench/floor_handoff.h"
#include "dll/command/packets.h"
#include "dll/platform/platform.h"
#include "dll/transport/device_paths.h"

namespace korlin::bench {
namespace {

constexpr std::uint32_t kBatch = 64;
constexpr std::uint32_t kInfiniteWait = KORLIN_WAIT_INFINITE;

void Fail(benchmark::State& state, const char* why) { state.SkipWithError(why); }

// Opens device 0 with channel 0 started; frames an earlier run left in the
// slot's queues (they outlive a close) are dropped first.
bool OpenDevice0(std::uint8_t btr1 = 0x1C) {
  VCI_ClearBuffer(KORLIN_DEVICE_TYPE, 0, 0);
  VCI_ClearBuffer(KORLIN_DEVICE_TYPE, 0, 1);
  if (VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0) != 1) return false;
  const ChannelConfig config = test::TestConfig({.btr1 = btr1});
  return VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, 0, &config) == 1 &&
         VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0) == 1;
}

void ReportPercentiles(benchmark::State& state, const std::vector<std::int64_t>& samples) {
  const Percentiles p = PercentilesOf(samples);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
}

// ---- receive throughput ----------------------------------------------------

// Sends full 64-frame transfers on the adapter's frame-in pipe while fewer
// than `window` frames are on their way, so neither side ever drops one.
class Flooder {
 public:
  explicit Flooder(sim::Adapter& adapter, std::uint32_t window = 4096) : window_(window) {
    std::vector<std::uint8_t> transfer(kBatch * 19);
    for (std::uint32_t i = 0; i < kBatch; ++i) PutDeviceFrame(&transfer[i * 19], 0, i);
    thread_ = std::thread([this, &adapter, transfer] {
      while (!stop_.load(std::memory_order_relaxed)) {
        if (sent_ + kBatch > consumed.load(std::memory_order_acquire) + window_) {
          std::this_thread::yield();
          continue;
        }
        adapter.SendRaw(sim::PipeRole::kFramesIn, transfer);
        sent_ += kBatch;
      }
    });
  }
  ~Flooder() {
    stop_.store(true);
    thread_.join();
  }
  std::atomic<std::uint64_t> consumed{0};

 private:
  const std::uint32_t window_;
  std::uint64_t sent_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr std::uint64_t kFramesPerIteration = 64 * 1024;
constexpr char kLibraryThreads[] = "korlin-lib";

// CPU time per frame of the measured threads over the benchmark's loop.
class CpuPerFrame {
 public:
  explicit CpuPerFrame(std::vector<pid_t> tids) : tids_(std::move(tids)), start_(CpuNsOf(tids_)) {}
  void Report(benchmark::State& state, std::uint64_t frames) const {
    state.counters["cpu_ns_per_frame"] = static_cast<double>(CpuNsOf(tids_) - start_) /
                                         static_cast<double>(std::max<std::uint64_t>(frames, 1));
  }

 private:
  std::vector<pid_t> tids_;
  std::int64_t start_;
};

// Device 0 opened from a thread named kLibraryThreads, which the library's
// own threads inherit.
bool OpenDevice0Named() {
  bool opened = false;
  std::thread opener([&] {
    NameThisThread(kLibraryThreads);
    opened = OpenDevice0();
  });
  opener.join();
  return opened;
}

// Runs the benchmark's iterations, each taking kFramesPerIteration frames
// through take() (the frames it took, 0 when it gave up) and telling the
// flooder; false when take() gave up.
template <typename Take>
bool TakeFlood(benchmark::State& state, Flooder& flooder, std::uint64_t& received, Take&& take) {
  for (auto _ : state) {
    const std::uint64_t target = received + kFramesPerIteration;
    while (received < target) {
      const std::uint64_t n = take();
      if (n == 0) return false;
      received += n;
      flooder.consumed.store(received, std::memory_order_release);
    }
  }
  return true;
}

// A bare connection to the adapter's frame-in socket, accepted before the
// flood begins: frames sent before would be lost, and the flooder would
// wait for them for ever.
int ConnectFrameIn(const Rig& rig) {
  const int fd = ConnectSocket(rig.PathOf(0) + "/PIPE02");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fd;
}

void BM_ReceiveThroughput_Library(benchmark::State& state) {
  Rig rig;
  sim::Adapter& adapter = rig.AddAdapter("a00");
  if (!OpenDevice0Named()) return Fail(state, "open");
  Flooder flooder(adapter);
  CanFrame frames[kBatch];
  std::uint64_t received = 0, calls = 0;
  std::vector<pid_t> measured = ThreadsNamed(kLibraryThreads);
  measured.push_back(static_cast<pid_t>(::gettid()));
  const CpuPerFrame cpu(measured);
  if (!TakeFlood(state, flooder, received, [&] {
        ++calls;
        return VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, frames, kBatch, 1000);
      })) {
    return Fail(state, "no frames for a second");
  }
  cpu.Report(state, received);
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  state.counters["frames_per_call"] = static_cast<double>(received) / static_cast<double>(calls);
}
BENCHMARK(BM_ReceiveThroughput_Library)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ReceiveThroughput_Bare(benchmark::State& state) {
  Rig rig;
  sim::Adapter& adapter = rig.AddAdapter("a00");
  const int fd = ConnectFrameIn(rig);
  if (fd < 0) return Fail(state, "connect");
  Flooder flooder(adapter);
  std::uint8_t buffer[kBatch * 19];
  std::uint64_t received = 0;
  const CpuPerFrame cpu({static_cast<pid_t>(::gettid())});
  const bool ok = TakeFlood(state, flooder, received, [&]() -> std::uint64_t {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? static_cast<std::uint64_t>(n) / 19 : 0;
  });
  ::close(fd);
  if (!ok) return Fail(state, "recv");
  cpu.Report(state, received);
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
}
BENCHMARK(BM_ReceiveThroughput_Bare)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// The two-thread floor of a design with a reader thread: a thread blocking in
// recv on the same frame-in socket hands each 64-frame transfer to the
// consumer (the benchmark's thread) through one futex word.
void BM_ReceiveThroughput_Floor(benchmark::State& state) {
  Rig rig;
  sim::Adapter& adapter = rig.AddAdapter("a00");
  const int fd = ConnectFrameIn(rig);
  if (fd < 0) return Fail(state, "connect");
  Flooder flooder(adapter);
  FloorHandoff handoff;
  std::atomic<pid_t> readerTid{0};
  std::thread reader([fd, &handoff, &readerTid] {
    readerTid.store(static_cast<pid_t>(::gettid()));
    std::uint8_t buffer[kBatch * 19];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      handoff.Put(buffer, static_cast<std::size_t>(n));
    }
    handoff.Close();
  });
  while (readerTid.load() == 0) std::this_thread::yield();
  const CpuPerFrame cpu({readerTid.load(), static_cast<pid_t>(::gettid())});
  std::vector<std::uint8_t> taken;
  std::uint64_t received = 0;
  const bool ok = TakeFlood(state, flooder, received, [&] { return handoff.Take(taken) / 19; });
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  if (!ok) return Fail(state, "the reader ended");
  cpu.Report(state, received);
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
}
BENCHMARK(BM_ReceiveThroughput_Floor)
    ->Iterations(100)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- receive latency -------------------------------------------------------

// On request, waits 50 us (so the reader is surely asleep in its read), then
// has the adapter write one frame.
class OneFrameDriver {
 public:
  explicit OneFrameDriver(sim::Adapter& adapter) {
    std::vector<std::uint8_t> frame(19);
    PutDeviceFrame(frame.data(), 0, 1);
    thread_ = std::thread([this, &adapter, frame] {
      std::uint64_t served = 0;
      while (!stop_.load()) {
        if (requested_.load(std::memory_order_acquire) == served) {
          std::this_thread::yield();
          continue;
        }
        const timespec pause{0, 50000};
        ::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        adapter.SendRaw(sim::PipeRole::kFramesIn, frame);
        ++served;
      }
    });
  }
  ~OneFrameDriver() {
    stop_.store(true);
    thread_.join();
  }
  void Request() { requested_.fetch_add(1, std::memory_order_release); }

 private:
  std::atomic<std::uint64_t> requested_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

constexpr int kLatencySamples = 20000;

void BM_ReceiveLatency_Library(benchmark::State& state) {
  Rig rig;
  sim::Adapter& adapter = rig.AddAdapter("a00");
  if (!OpenDevice0()) return Fail(state, "open");
  OneFrameDriver driver(adapter);
  std::vector<std::int64_t> samples;
  samples.reserve(kLatencySamples);
  CanFrame frame;
  for (auto _ : state) {
    driver.Request();
    if (VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, &frame, 1, 1000) != 1) return Fail(state, "no frame");
    samples.push_back(NowNs() - rig.Timed(0).lastFrameInNs.load());
  }
  ReportPercentiles(state, samples);
}
BENCHMARK(BM_ReceiveLatency_Library)
    ->Iterations(kLatencySamples)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ReceiveLatency_Bare(benchmark::State& state) {
  Rig rig;
  sim::Adapter& adapter = rig.AddAdapter("a00");
  const int fd = ConnectSocket(rig.PathOf(0) + "/PIPE02");
  if (fd < 0) return Fail(state, "connect");
  OneFrameDriver driver(adapter);
  std::vector<std::int64_t> samples;
  samples.reserve(kLatencySamples);
  std::uint8_t buffer[kBatch * 19];
  for (auto _ : state) {
    driver.Request();
    if (::recv(fd, buffer, sizeof buffer, 0) != 19) return Fail(state, "recv");
    samples.push_back(NowNs() - rig.Timed(0).lastFrameInNs.load());
  }
  ReportPercentiles(state, samples);
  ::close(fd);
}
BENCHMARK(BM_ReceiveLatency_Bare)
    ->Iterations(kLatencySamples)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---- command round trip ----------------------------------------------------

constexpr int kRoundTrips = 50000;

void LibraryStartCAN(benchmark::State& state) {
  std::vector<std::int64_t> samples;
  samples.reserve(kRoundTrips);
  for (auto _ : state) {
    const std::int64_t start = NowNs();
    if (VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0) != 1) return Fail(state, "no reply");
    samples.push_back(NowNs() - start);
  }
  ReportPercentiles(state, samples);
}

void BM_CommandRoundTrip_Library_Direct(benchmark::State& state) {
  Rig rig;
  rig.AddResponder("a00");
  if (VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0) != 1) return Fail(state, "open");
  LibraryStartCAN(state);
}
BENCHMARK(BM_CommandRoundTrip_Library_Direct)
    ->Iterations(kRoundTrips)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_CommandRoundTrip_Library_Model(benchmark::State& state) {
  Rig rig;
  rig.AddAdapter("a00");
  if (VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0) != 1) return Fail(state, "open");
  LibraryStartCAN(state);
}
BENCHMARK(BM_CommandRoundTrip_Library_Model)
    ->Iterations(kRoundTrips)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same packet and reply by a bare client of the adapter's two sockets.
void BareStartCAN(benchmark::State& state, const Rig& rig) {
  const int commands = ConnectSocket(rig.PathOf(0) + "/PIPE01");
  const int responses = ConnectSocket(rig.PathOf(0) + "/PIPE00");
  if (commands < 0 || responses < 0) return Fail(state, "connect");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // accepted
  const CommandPacket start = MakeChannelCommand(kStartChannel, 0);
  std::uint8_t reply[16];
  std::vector<std::int64_t> samples;
  samples.reserve(kRoundTrips);
  for (auto _ : state) {
    const std::int64_t begin = NowNs();
    if (::send(commands, start.bytes, start.length, MSG_NOSIGNAL) != start.length ||
        ::recv(responses, reply, sizeof reply, 0) != sizeof reply) {
      return Fail(state, "round trip");
    }
    samples.push_back(NowNs() - begin);
  }
  ReportPercentiles(state, samples);
  ::close(commands);
  ::close(responses);
}

void BM_CommandRoundTrip_Bare_Direct(benchmark::State& state) {
  Rig rig;
  rig.AddResponder("a00");
  BareStartCAN(state, rig);
}
BENCHMARK(BM_CommandRoundTrip_Bare_Direct)
    ->Iterations(kRoundTrips)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_CommandRoundTrip_Bare_Model(benchmark::State& state) {
  Rig rig;
  rig.AddAdapter("a00");
  BareStartCAN(state, rig);
}
BENCHMARK(BM_CommandRoundTrip_Bare_Model)
    ->Iterations(kRoundTrips)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// 16 bytes written, the echo read, over a SEQPACKET socket pair.
void BM_SocketEcho16_Bare(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return Fail(state, "pair");
  std::thread echo([fd = fds[1]] {
    std::uint8_t message[16];
    for (;;) {
      const ssize_t n = ::recv(fd, message, sizeof message, 0);
      if (n <= 0 || ::send(fd, message, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
  std::uint8_t message[16] = {kCommandMarker, kStartChannel, 2};
  std::vector<std::int64_t> samples;
  samples.reserve(kRoundTrips);
  for (auto _ : state) {
    const std::int64_t begin = NowNs();
    if (::send(fds[0], message, 16, MSG_NOSIGNAL) != 16 || ::recv(fds[0], message, 16, 0) != 16) {
      Fail(state, "echo");
      break;
    }
    samples.push_back(NowNs() - begin);
  }
  ReportPercentiles(state, samples);
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_SocketEcho16_Bare)
    ->Iterations(kRoundTrips)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---- the round trip against its floors, in one run -------------------------

// Four ways of sending a 16-byte command and reading its 16-byte reply, in
// turns of kTurn round trips each (the order rotating from turn to turn), so
// that all four see the same machine: how fast idle cores wake, the clock
// frequency, the other load. Measured separately, one after the other, the
// ratios between them follow whatever changed in between.
//   echo             the caller and an echo thread over one socket pair:
//                    two hand-offs;
//   floor            the caller, a responder thread and a relay thread that
//                    reads the reply and hands it to the caller through one
//                    futex word, over socket pairs: three hand-offs, the
//                    least a design with a reply thread can do;
//   responder floor  the same relay, with the benchmarks' direct responder
//                    behind the device directory as the responder (the
//                    library's own adapter side);
//   library          VCI_StartCAN against the direct responder: the caller,
//                    the responder and the dispatcher.
constexpr int kTurn = 500;
constexpr int kTurns = 40;

// One responder thread that answers each message of `in` on `out`.
std::thread Responder(int in, int out) {
  return std::thread([in, out] {
    std::uint8_t message[16];
    for (;;) {
      const ssize_t n = ::recv(in, message, sizeof message, 0);
      if (n <= 0 || ::send(out, message, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  });
}

// A relay thread that reads each reply of `fd` and counts it in `replies`.
std::thread Relay(int fd, FutexCount& replies) {
  return std::thread([fd, &replies] {
    std::uint8_t reply[16];
    while (::recv(fd, reply, sizeof reply, 0) > 0) replies.Bump();
  });
}

struct SocketPair {
  SocketPair() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fd) != 0) fd[0] = fd[1] = -1;
  }
  ~SocketPair() {
    for (int f : fd) ::close(f);
  }
  void Shut() {
    for (int f : fd) ::shutdown(f, SHUT_RDWR);
  }
  int fd[2];
};

void BM_CommandRoundTrip_Compared(benchmark::State& state) {
  Rig rig;
  rig.AddResponder("a00");  // device 0, the library's
  rig.AddResponder("a01");  // the responder floor's
  if (VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0) != 1) return Fail(state, "open");
  const int commands = ConnectSocket(rig.PathOf(1) + "/PIPE01");
  const int responses = ConnectSocket(rig.PathOf(1) + "/PIPE00");
  SocketPair echoPair, requests, replies;
  if (commands < 0 || responses < 0 || echoPair.fd[0] < 0 || requests.fd[0] < 0 ||
      replies.fd[0] < 0) {
    return Fail(state, "connect");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // accepted
  std::vector<std::thread> threads;
  threads.push_back(Responder(echoPair.fd[1], echoPair.fd[1]));
  threads.push_back(Responder(requests.fd[1], replies.fd[1]));
  FutexCount floorReplies, responderReplies;
  std::uint32_t floorSent = 0, responderSent = 0;
  threads.push_back(Relay(replies.fd[0], floorReplies));
  threads.push_back(Relay(responses, responderReplies));

  const CommandPacket start = MakeChannelCommand(kStartChannel, 0);
  std::uint8_t message[16] = {kCommandMarker, kStartChannel, 2};
  struct Way {
    const char* name;
    std::function<bool()> roundTrip;
    std::vector<std::int64_t> samples = {};
  };
  Way ways[] = {
      {"echo",
       [&] {
         return ::send(echoPair.fd[0], message, 16, MSG_NOSIGNAL) == 16 &&
                ::recv(echoPair.fd[0], message, 16, 0) == 16;
       }},
      {"floor",
       [&] {
         if (::send(requests.fd[0], message, 16, MSG_NOSIGNAL) != 16) return false;
         floorReplies.WaitUntil(++floorSent);
         return true;
       }},
      {"responder_floor",
       [&] {
         if (::send(commands, start.bytes, start.length, MSG_NOSIGNAL) != start.length) {
           return false;
         }
         responderReplies.WaitUntil(++responderSent);
         return true;
       }},
      {"library", [] { return VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0) == 1; }},
  };
  constexpr int kWays = static_cast<int>(std::size(ways));
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      for (int k = 0; k < kWays; ++k) {
        Way& way = ways[(turn + k) % kWays];
        for (int i = 0; i < kTurn; ++i) {
          const std::int64_t begin = NowNs();
          if (!way.roundTrip()) return Fail(state, way.name);
          way.samples.push_back(NowNs() - begin);
        }
      }
    }
  }
  double p50[kWays];
  for (int k = 0; k < kWays; ++k) {
    p50[k] = PercentilesOf(ways[k].samples).p50;
    state.counters[std::string(ways[k].name) + "_p50_us"] = p50[k];
  }
  state.counters["floor_over_echo"] = p50[1] / p50[0];
  state.counters["library_over_echo"] = p50[3] / p50[0];
  state.counters["library_over_floor"] = p50[3] / p50[1];
  state.counters["library_over_responder_floor"] = p50[3] / p50[2];
  echoPair.Shut();
  requests.Shut();
  replies.Shut();
  ::shutdown(responses, SHUT_RDWR);
  for (auto& t : threads) t.join();
  ::close(commands);
  ::close(responses);
}
BENCHMARK(BM_CommandRoundTrip_Compared)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- transmit with acknowledgements ----------------------------------------

constexpr std::uint32_t kTransmitFrames = 3000;

std::vector<CanFrame> TransmitFrames() {
  std::vector<CanFrame> frames(kTransmitFrames);
  for (std::uint32_t i = 0; i < kTransmitFrames; ++i) {
    frames[i].canId = i & 0x7FF;
    frames[i].length = 8;
    std::memcpy(frames[i].data, &i, sizeof i);
  }
  return frames;
}

void LibraryTransmit(benchmark::State& state) {
  const std::vector<CanFrame> frames = TransmitFrames();
  for (auto _ : state) {
    if (VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, frames.data(), kTransmitFrames) != kTransmitFrames) {
      return Fail(state, "short transmit");
    }
  }
  state.SetItemsProcessed(state.iterations() * kTransmitFrames);
}

// Device 0 on a bus with a peer adapter whose channel 0 acknowledges.
void AddTransmitPair(Rig& rig) {
  sim::VirtualBus& bus = rig.NewBus("tx");
  sim::Adapter& a = rig.AddAdapter("a00");
  sim::Adapter& peer = rig.AddAdapter("a01");
  a.JoinBus(0, &bus);
  peer.JoinBus(0, &bus);
  sim::StartPeerChannel(peer, 0, 0x00, 0x1C);
}

void BM_Transmit3000_Library_Model(benchmark::State& state) {
  Rig rig;
  AddTransmitPair(rig);
  if (!OpenDevice0()) return Fail(state, "open");
  LibraryTransmit(state);
}
BENCHMARK(BM_Transmit3000_Library_Model)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Transmit3000_Library_Direct(benchmark::State& state) {
  Rig rig;
  rig.AddResponder("a00");
  if (!OpenDevice0()) return Fail(state, "open");
  LibraryTransmit(state);
}
BENCHMARK(BM_Transmit3000_Library_Direct)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same 1000 batches of three frames, each followed by its acknowledgement.
void BareTransmit(benchmark::State& state, const Rig& rig) {
  const int framesOut = ConnectSocket(rig.PathOf(0) + "/PIPE03");
  const int responses = ConnectSocket(rig.PathOf(0) + "/PIPE00");
  if (framesOut < 0 || responses < 0) return Fail(state, "connect");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::uint8_t batch[57];
  for (int i = 0; i < 3; ++i) PutDeviceFrame(batch + 19 * i, 0, static_cast<std::uint32_t>(i));
  std::uint8_t ack[16];
  for (auto _ : state) {
    for (std::uint32_t b = 0; b < kTransmitFrames / 3; ++b) {
      if (::send(framesOut, batch, sizeof batch, MSG_NOSIGNAL) != sizeof batch ||
          ::recv(responses, ack, sizeof ack, 0) != sizeof ack || ack[2] != 3) {
        return Fail(state, "batch");
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kTransmitFrames);
  ::close(framesOut);
  ::close(responses);
}

void BM_Transmit3000_Bare_Model(benchmark::State& state) {
  Rig rig;
  AddTransmitPair(rig);
  sim::StartPeerChannel(rig.AdapterAt(0), 0, 0x00, 0x1C);
  BareTransmit(state, rig);
}
BENCHMARK(BM_Transmit3000_Bare_Model)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Transmit3000_Bare_Direct(benchmark::State& state) {
  Rig rig;
  rig.AddResponder("a00");
  BareTransmit(state, rig);
}
BENCHMARK(BM_Transmit3000_Bare_Direct)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The floor of a design with a reply thread: the same batches, each
// acknowledgement read by a relay thread blocking in recv and handed to the
// sender through one futex word, as the dispatcher hands it to VCI_Transmit.
void RelayTransmit(benchmark::State& state, const Rig& rig) {
  const int framesOut = ConnectSocket(rig.PathOf(0) + "/PIPE03");
  const int responses = ConnectSocket(rig.PathOf(0) + "/PIPE00");
  if (framesOut < 0 || responses < 0) return Fail(state, "connect");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  FutexCount acks;
  std::atomic<bool> wrong{false};
  std::thread relay([&] {
    std::uint8_t ack[16];
    for (;;) {
      const ssize_t n = ::recv(responses, ack, sizeof ack, 0);
      if (n <= 0) return;
      if (n != sizeof ack || ack[2] != 3) wrong.store(true);
      acks.Bump();
    }
  });
  std::uint8_t batch[57];
  for (int i = 0; i < 3; ++i) PutDeviceFrame(batch + 19 * i, 0, static_cast<std::uint32_t>(i));
  std::uint32_t expected = 0;
  for (auto _ : state) {
    for (std::uint32_t b = 0; b < kTransmitFrames / 3; ++b) {
      if (::send(framesOut, batch, sizeof batch, MSG_NOSIGNAL) != sizeof batch) break;
      acks.WaitUntil(++expected);
    }
  }
  ::shutdown(responses, SHUT_RDWR);
  relay.join();
  if (wrong.load()) Fail(state, "batch");
  state.SetItemsProcessed(state.iterations() * kTransmitFrames);
  ::close(framesOut);
  ::close(responses);
}

void BM_Transmit3000_Floor_Direct(benchmark::State& state) {
  Rig rig;
  rig.AddResponder("a00");
  RelayTransmit(state, rig);
}
BENCHMARK(BM_Transmit3000_Floor_Direct)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- open and close, and where the time goes -------------------------------

void AddAdapters(Rig& rig, int n) {
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "a%02d", i % 100);
    rig.AddAdapter(name);
  }
}

void BM_OpenClose(benchmark::State& state) {
  Rig rig;
  AddAdapters(rig, static_cast<int>(state.range(0)));
  std::vector<std::int64_t> opens, closes;
  for (auto _ : state) {
    const std::int64_t t0 = NowNs();
    if (VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0) != 1) return Fail(state, "open");
    const std::int64_t t1 = NowNs();
    if (VCI_CloseDevice(KORLIN_DEVICE_TYPE, 0) != 1) return Fail(state, "close");
    opens.push_back(t1 - t0);
    closes.push_back(NowNs() - t1);
  }
  state.counters["open_p50_us"] = PercentilesOf(opens).p50;
  state.counters["close_p50_us"] = PercentilesOf(closes).p50;
}
BENCHMARK(BM_OpenClose)
    ->Arg(1)
    ->Arg(32)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// One enumeration as every open makes five: read the directory, probe
// (connect to and close) each adapter's control socket.
void BM_Part_Enumeration(benchmark::State& state) {
  Rig rig;
  AddAdapters(rig, static_cast<int>(state.range(0)));
  DevicePathTable table{};
  for (auto _ : state) {
    if (!EnumerateDevices(platform::CurrentInterfaceEnumerator(), table)) {
      return Fail(state, "enumeration");
    }
  }
}
BENCHMARK(BM_Part_Enumeration)
    ->Arg(1)
    ->Arg(32)
    ->Iterations(500)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// One pipe file opened and closed (a connect to a listener and its accept).
void BM_Part_PipeOpenClose(benchmark::State& state) {
  Rig rig;
  AddAdapters(rig, 1);
  const std::string path = rig.PathOf(0) + "/PIPE00";
  for (auto _ : state) {
    const platform::Handle pipe = platform::OpenFile(path.c_str(), /*overlapped=*/true);
    if (!platform::IsValid(pipe)) return Fail(state, "open");
    platform::CloseHandle(pipe);
  }
}
BENCHMARK(BM_Part_PipeOpenClose)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The control request of an open: open the interface path, ask, close.
void BM_Part_ControlRequest(benchmark::State& state) {
  Rig rig;
  AddAdapters(rig, 1);
  const std::string path = rig.PathOf(0);
  for (auto _ : state) {
    const platform::Handle control = platform::OpenFile(path.c_str(), /*overlapped=*/false);
    if (!platform::IsValid(control) || !platform::DeviceIoControl(control, 0x220004)) {
      return Fail(state, "request");
    }
    platform::CloseHandle(control);
  }
}
BENCHMARK(BM_Part_ControlRequest)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One device thread started and waited for.
void BM_Part_ThreadStartJoin(benchmark::State& state) {
  for (auto _ : state) {
    const platform::Handle thread = platform::StartThread(
        [](void*) -> std::uint32_t { return 0; }, nullptr, platform::ThreadPriority::kAboveNormal);
    if (platform::WaitFor(thread, platform::kInfinite) != platform::WaitResult::kSignalled) {
      return Fail(state, "thread");
    }
    platform::CloseHandle(thread);
  }
}
BENCHMARK(BM_Part_ThreadStartJoin)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One of the close's two reset exchanges.
void BM_Part_ResetExchange(benchmark::State& state) {
  Rig rig;
  AddAdapters(rig, 1);
  if (VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0) != 1) return Fail(state, "open");
  for (auto _ : state) {
    if (VCI_ResetCAN(KORLIN_DEVICE_TYPE, 0, 0) != 1) return Fail(state, "reset");
  }
}
BENCHMARK(BM_Part_ResetExchange)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korlin::bench
