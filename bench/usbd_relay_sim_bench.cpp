// korlin-usbd's relay on its own path, through the USB seam (usb_seam.h)
// instead of libusb, each figure beside its baseline from the same run:
//
//   RelayLatency      adapter IN transfer completed -> the message read from
//                     PIPE02 by a host blocked in recv(), against korlin-sim
//                     sending the same one-frame message straight to its
//                     socket (the added latency is the difference).
//   RelayCpu          the daemon thread's CPU per frame while the library
//                     receives 8,000 or 21,000 frames/s, in 64-frame or
//                     one-frame transfers, against the library's own CPU per
//                     frame for the same frames (everything in the process
//                     but the daemon thread and the feeding adapter thread).
//   Memory32Adapters  heap and descriptors the daemon holds with 32 adapters
//                     published and no host.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "bench/bench_rig.h"
#include "bench/usb_seam.h"
#include "usbd/daemon.h"

namespace korlin::bench {
namespace {

constexpr std::size_t kFrame = 19;

void ReportPercentiles(benchmark::State& state, const std::vector<std::int64_t>& samples) {
  const Percentiles p = PercentilesOf(samples);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
}

// Opens device 0 with channel 0 started at 500 kbit/s.
bool OpenDevice0() {
  VCI_ClearBuffer(KORLIN_DEVICE_TYPE, 0, 0);
  if (VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0) != 1) return false;
  const ChannelConfig config = test::TestConfig();
  return VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, 0, &config) == 1 &&
         VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0) == 1;
}

// The daemon on its own thread over the seam, serving a fresh device root.
class SeamDaemon {
 public:
  SeamDaemon() : null_(std::fopen("/dev/null", "w")), log_(false, null_) {
    char pattern[] = "/tmp/korlin-usbd-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    usbd::DaemonOptions options;
    options.devices = {{0x1d50, 0x6174, 0}};
    options.root = root_;
    daemon_ = std::make_unique<usbd::Daemon>(options, usb_, log_);
    std::string error;
    ok_ = daemon_->Start(&error);
  }
  ~SeamDaemon() {
    StopLoop();
    for (auto& d : devices_) d->Stop();
    daemon_->Shutdown(0);
    for (int i = 0; i < 50; ++i) usb_.HandleEvents();
    daemon_.reset();
    std::filesystem::remove_all(root_);
    std::fclose(null_);
  }
  bool ok() const { return ok_; }
  const std::string& Root() const { return root_; }

  // Plugs a device whose model is `model`, on the loop thread if it runs.
  SeamDevice& Plug(sim::HostLinkModel& model) {
    auto d =
        std::make_shared<SeamDevice>(usb_, static_cast<std::uint8_t>(devices_.size() + 1), model);
    devices_.push_back(d);
    if (thread_.joinable()) {
      usb_.Post([this, d] { usb_.listener().OnArrival(d); });
    } else {
      usb_.listener().OnArrival(d);
    }
    return *d;
  }
  void StartLoop() {
    thread_ = std::thread([this] {
      NameThisThread("usbd-loop");
      while (!stop_.load()) daemon_->RunOnce(50);
    });
  }
  void StopLoop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::int64_t LoopCpuNs() const {
    const auto tids = ThreadsNamed("usbd-loop");
    return tids.empty() ? 0 : ThreadCpuNs(tids[0]);
  }
  std::string PathOf(std::size_t i) const { return root_ + "/usb-1-" + std::to_string(i + 1); }

 private:
  std::FILE* null_;
  usbd::Log log_;
  SeamUsb usb_;
  std::string root_;
  std::unique_ptr<usbd::Daemon> daemon_;
  std::vector<std::shared_ptr<SeamDevice>> devices_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
};

bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// ---- latency -----------------------------------------------------------------

// The host blocked in recv() on PIPE02; the adapter side stamps the moment
// it completes the transfer (or, for korlin-sim, calls Send).
template <typename SendFn>
std::vector<std::int64_t> MeasureLatency(int hostFd, SendFn send, int samples) {
  std::vector<std::int64_t> out;
  std::uint8_t frame[kFrame];
  PutDeviceFrame(frame, 0, 1);
  std::atomic<std::int64_t> sentAt{0};
  std::atomic<bool> ready{false};
  for (int i = 0; i < samples; ++i) {
    ready.store(false);
    std::thread adapter([&] {
      while (!ready.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // the host is asleep in recv
      sentAt.store(send(frame, sizeof frame));
    });
    ready.store(true);
    std::uint8_t buffer[1216];
    const ssize_t n = ::recv(hostFd, buffer, sizeof buffer, 0);
    const std::int64_t at = NowNs();
    adapter.join();
    if (n != static_cast<ssize_t>(kFrame)) break;
    out.push_back(at - sentAt.load());
  }
  return out;
}

void RelayLatency(benchmark::State& state) {
  NameThisThread("bench-host");
  SeamDaemon daemon;
  DirectResponder model;
  SeamDevice& device = daemon.Plug(model);
  daemon.StartLoop();
  const int host =
      WaitForFile(daemon.PathOf(0) + "/control") ? ConnectSocket(daemon.PathOf(0) + "/PIPE02") : -1;
  if (host < 0) return state.SkipWithError("no adapter directory");
  std::vector<std::int64_t> samples;
  for (auto _ : state) {
    auto s = MeasureLatency(
        host,
        [&](const std::uint8_t* f, std::size_t n) {
          std::int64_t at = 0;
          device.SendTimed(sim::PipeRole::kFramesIn, f, n, &at);
          return at;
        },
        200);
    samples.insert(samples.end(), s.begin(), s.end());
  }
  ::close(host);
  ReportPercentiles(state, samples);
}
BENCHMARK(RelayLatency)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void SimDirectLatency(benchmark::State& state) {
  NameThisThread("bench-host");
  Rig rig;
  rig.AddResponder("a");
  const int host = ConnectSocket(rig.PathOf(0) + "/PIPE02");
  if (host < 0) return state.SkipWithError("no adapter");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // accepted by korlin-sim
  std::vector<std::int64_t> samples;
  for (auto _ : state) {
    auto s = MeasureLatency(
        host,
        [&](const std::uint8_t* f, std::size_t n) {
          const std::int64_t at = NowNs();
          rig.LinkAt(0).Send(sim::PipeRole::kFramesIn, f, n);
          return at;
        },
        200);
    samples.insert(samples.end(), s.begin(), s.end());
  }
  ::close(host);
  ReportPercentiles(state, samples);
}
BENCHMARK(SimDirectLatency)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- CPU per frame ---------------------------------------------------------

std::int64_t ProcessCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// state.range(0): frames per second; state.range(1): frames per transfer.
void RelayCpu(benchmark::State& state) {
  NameThisThread("bench-host");
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto perTransfer = static_cast<std::uint32_t>(state.range(1));
  SeamDaemon daemon;
  sim::Adapter model;
  SeamDevice& device = daemon.Plug(model);
  model.Attach(&device);
  daemon.StartLoop();
  ::setenv("KORLIN_DEVICE_DIR", daemon.Root().c_str(), 1);
  if (!WaitForFile(daemon.PathOf(0) + "/control")) return state.SkipWithError("no directory");
  if (!OpenDevice0()) {
    return state.SkipWithError("the library cannot open the adapter");
  }
  std::vector<std::uint8_t> transfer(perTransfer * kFrame);
  const std::uint32_t frames = rate;  // one second of traffic per iteration
  double daemonNs = 0, libraryNs = 0, received = 0;
  for (auto _ : state) {
    std::atomic<std::int64_t> feederCpu{0};
    const std::int64_t loop0 = daemon.LoopCpuNs(), process0 = ProcessCpuNs();
    std::thread feeder([&] {
      NameThisThread("bench-feeder");
      const auto period = std::chrono::nanoseconds(1000000000LL * perTransfer / rate);
      auto next = std::chrono::steady_clock::now();
      for (std::uint32_t sent = 0; sent < frames; sent += perTransfer) {
        for (std::uint32_t i = 0; i < perTransfer; ++i) {
          PutDeviceFrame(&transfer[i * kFrame], 0, sent + i);
        }
        device.Send(sim::PipeRole::kFramesIn, transfer.data(), transfer.size());
        next += period;
        std::this_thread::sleep_until(next);
      }
      feederCpu.store(ThreadCpuNs(static_cast<pid_t>(::gettid())));
    });
    std::uint32_t got = 0;
    CanFrame out[64];
    while (got < frames) {
      const std::uint32_t n = VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, out, 64, 1000);
      if (n == 0) break;
      got += n;
    }
    feeder.join();
    const std::int64_t loop = daemon.LoopCpuNs() - loop0;
    const std::int64_t all = ProcessCpuNs() - process0;
    daemonNs += static_cast<double>(loop);
    libraryNs += static_cast<double>(all - loop - feederCpu.load());
    received += got;
  }
  VCI_CloseDevice(KORLIN_DEVICE_TYPE, 0);
  ::unsetenv("KORLIN_DEVICE_DIR");
  state.counters["frames"] = received;
  state.counters["daemon_ns_per_frame"] = received > 0 ? daemonNs / received : 0;
  state.counters["library_ns_per_frame"] = received > 0 ? libraryNs / received : 0;
}
BENCHMARK(RelayCpu)
    ->Args({8000, 64})
    ->Args({21000, 64})
    ->Args({8000, 1})
    ->Args({21000, 1})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- memory ----------------------------------------------------------------

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

void Memory32Adapters(benchmark::State& state) {
  for (auto _ : state) {
    const std::size_t heap0 = mallinfo2().uordblks;
    const int fds0 = OpenDescriptors();
    std::vector<std::unique_ptr<DirectResponder>> models;
    {
      SeamDaemon daemon;
      for (int i = 0; i < 32; ++i) {
        models.push_back(std::make_unique<DirectResponder>());
        daemon.Plug(*models.back());
      }
      state.counters["heap_bytes"] = static_cast<double>(mallinfo2().uordblks - heap0);
      state.counters["descriptors"] = OpenDescriptors() - fds0;
    }
  }
  state.counters["heap_bytes_per_adapter"] = state.counters["heap_bytes"] / 32;
}
BENCHMARK(Memory32Adapters)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korlin::bench
