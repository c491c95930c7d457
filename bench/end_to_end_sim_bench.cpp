// The library end to end over the POSIX sockets of a device directory, each
// figure beside its bare baseline measured in the same run:
//
//   ReceiveThroughput   korlin-sim floods channel 0 with full 64-frame
//                       transfers; VCI_Receive in batches of 64 against a
//                       bare recv() loop on the same frame-in socket.
//   ReceiveLatency      from the adapter's write to VCI_Receive returning the
//                       frame to a waiting caller, against one thread blocked
//                       in recv() on the same kind of socket.
//   CommandRoundTrip    VCI_StartCAN against the same packet written and its
//                       16-byte reply read by a bare client, and a bare
//                       16-byte echo over a socket pair.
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
#include <linux/futex.h>
#include <sys/syscall.h>

#include <thread>

#include "bench/bench_rig.h"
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

void BM_ReceiveThroughput_Library(benchmark::State& state) {
  Rig rig;
  sim::Adapter& adapter = rig.AddAdapter("a00");
  if (!OpenDevice0()) return Fail(state, "open");
  Flooder flooder(adapter);
  CanFrame frames[kBatch];
  std::uint64_t received = 0, calls = 0;
  for (auto _ : state) {
    const std::uint64_t target = received + kFramesPerIteration;
    while (received < target) {
      const std::uint32_t n = VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, frames, kBatch, 1000);
      if (n == 0) return Fail(state, "no frames for a second");
      received += n;
      ++calls;
      flooder.consumed.store(received, std::memory_order_release);
    }
  }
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
  const int fd = ConnectSocket(rig.PathOf(0) + "/PIPE02");
  if (fd < 0) return Fail(state, "connect");
  Flooder flooder(adapter);
  std::uint8_t buffer[kBatch * 19];
  std::uint64_t received = 0;
  for (auto _ : state) {
    const std::uint64_t target = received + kFramesPerIteration;
    while (received < target) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return Fail(state, "recv");
      received += static_cast<std::uint64_t>(n) / 19;
      flooder.consumed.store(received, std::memory_order_release);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  ::close(fd);
}
BENCHMARK(BM_ReceiveThroughput_Bare)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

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
  std::atomic<std::uint32_t> acks{0}, sleeping{0};
  std::atomic<bool> wrong{false};
  const auto futex = [](std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, nullptr, nullptr, 0);
  };
  std::thread relay([&] {
    std::uint8_t ack[16];
    for (;;) {
      const ssize_t n = ::recv(responses, ack, sizeof ack, 0);
      if (n <= 0) return;
      if (n != sizeof ack || ack[2] != 3) wrong.store(true);
      acks.fetch_add(1);
      if (sleeping.load() != 0) futex(acks, FUTEX_WAKE_PRIVATE, 1);
    }
  });
  std::uint8_t batch[57];
  for (int i = 0; i < 3; ++i) PutDeviceFrame(batch + 19 * i, 0, static_cast<std::uint32_t>(i));
  std::uint32_t expected = 0;
  for (auto _ : state) {
    for (std::uint32_t b = 0; b < kTransmitFrames / 3; ++b) {
      if (::send(framesOut, batch, sizeof batch, MSG_NOSIGNAL) != sizeof batch) break;
      ++expected;
      for (std::uint32_t seen; (seen = acks.load()) < expected;) {
        sleeping.store(1);
        if (acks.load() == seen) futex(acks, FUTEX_WAIT_PRIVATE, seen);
        sleeping.store(0);
      }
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
