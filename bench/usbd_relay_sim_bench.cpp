// SPDX-License-Identifier: MIT
// korlin-usbd's relay on its own path, through the USB seam (usb_seam.h)
// instead of libusb, each figure beside its baseline from the same run:
//
//   RelayLatency      adapter IN transfer completed -> the message read from
//                     PIPE02 by a host blocked in recv(), against korlin-sim
//                     sending the same one-frame message straight to its
//                     socket (the added latency is the difference).
//   RelayIn, RelayCommand, RelayTransmit
//                     the relay thread's CPU per IN transfer (8,000 a second
//                     to a host reading PIPE02), per command round trip
//                     (PIPE01 -> PIPE00) and per frame batch acknowledged
//                     (PIPE03 -> PIPE00), for the daemon and for its floor
//                     (usbd_floor_relay.h), both up at once and measured in
//                     alternate windows: the medians and the median ratio.
//   Chain             the daemon, the library and the application together
//                     at 8,000 frames/s a channel (a full 1 Mbit/s bus), in
//                     transfers of 1 to 64 frames a channel, on 1, 2 or 8
//                     channels: CPU per frame of the daemon's thread and of
//                     the library's and application's threads (everything
//                     but the feeding adapter threads), and the context
//                     switches of each per frame. scripts/bench_usb_chain.sh
//                     adds instructions (callgrind) and system calls (perf).
//   Memory32Adapters  heap and descriptors the daemon holds with 32 adapters
//                     published and no host.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/bench_rig.h"
#include "bench/usb_seam.h"
#include "bench/usbd_floor_relay.h"
#include "usbd/daemon.h"

namespace korlin::bench {
namespace {

constexpr std::size_t kFrame = 19;

void ReportPercentiles(benchmark::State& state, const std::vector<std::int64_t>& samples) {
  const Percentiles p = PercentilesOf(samples);
  state.counters["p50_us"] = p.p50;
  state.counters["p99_us"] = p.p99;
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

// ---- the daemon against its floor -------------------------------------------

// The relay under test on a thread of its own: the daemon over the seam
// with the hosts connected to its published sockets ("usbd-loop"), or the
// floor with the hosts at the other end of a socket pair per pipe
// ("usbd-floor"). One device, whose model is `model`.
class RelayUnderTest {
 public:
  RelayUnderTest(bool floor, sim::HostLinkModel& model)
      : thread_(floor ? "usbd-floor" : "usbd-loop") {
    if (!floor) {
      daemon_ = std::make_unique<SeamDaemon>();
      device_ = &daemon_->Plug(model);
      daemon_->StartLoop();
      if (!WaitForFile(daemon_->PathOf(0) + "/control")) return;
      for (int pipe = 0; pipe < 4; ++pipe) {
        hosts_[pipe] = ConnectSocket(daemon_->PathOf(0) + "/PIPE0" + std::to_string(pipe));
      }
    } else {
      usb_ = std::make_unique<SeamUsb>();
      floorDevice_ = std::make_shared<SeamDevice>(*usb_, 1, model);
      device_ = floorDevice_.get();
      std::array<int, 4> relayEnds{};
      for (int pipe = 0; pipe < 4; ++pipe) {
        int pair[2];
        ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
        hosts_[pipe] = pair[0];
        relayEnds[pipe] = relayEnds_[pipe] = pair[1];
      }
      floor_ = std::make_unique<FloorRelay>(*usb_, *device_, relayEnds);
      floorThread_ = std::thread([this] {
        NameThisThread("usbd-floor");
        floor_->Run(stop_);
      });
    }
    // The relay has its IN transfers waiting before anything is measured.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~RelayUnderTest() {
    for (int fd : hosts_) {
      if (fd >= 0) ::close(fd);
    }
    if (floor_) {
      stop_.store(true);
      device_->Stop();
      floorThread_.join();
      floor_->Finish();
      for (int fd : relayEnds_) ::close(fd);
    }
  }
  bool ok() const { return hosts_[0] >= 0 && hosts_[1] >= 0 && hosts_[2] >= 0 && hosts_[3] >= 0; }
  int Host(int pipe) const { return hosts_[pipe]; }
  SeamDevice& Device() { return *device_; }
  std::int64_t CpuNs() const {
    const auto tids = ThreadsNamed(thread_);
    return tids.empty() ? 0 : ThreadCpuNs(tids[0]);
  }

 private:
  const std::string thread_;
  std::unique_ptr<SeamDaemon> daemon_;
  std::unique_ptr<SeamUsb> usb_;
  std::shared_ptr<SeamDevice> floorDevice_;
  std::unique_ptr<FloorRelay> floor_;
  SeamDevice* device_ = nullptr;
  std::array<int, 4> hosts_{-1, -1, -1, -1};
  std::array<int, 4> relayEnds_{-1, -1, -1, -1};
  std::thread floorThread_;
  std::atomic<bool> stop_{false};
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The floor and the daemon, both up at once, measured in alternate windows
// (`window` runs one window on a relay and returns its units of work), so
// both see the same machine: the medians of each one's CPU per unit and of
// the ratios window by window.
template <typename Window>
void FloorAgainstDaemon(benchmark::State& state, const Window& window, const char* unit) {
  // Each relay's adapter answers through that relay's device.
  DirectResponder floorModel, daemonModel;
  RelayUnderTest floor(true, floorModel), daemon(false, daemonModel);
  floorModel.Attach(&floor.Device());
  daemonModel.Attach(&daemon.Device());
  if (!floor.ok() || !daemon.ok()) return state.SkipWithError("no relay");
  std::vector<double> floorNs, daemonNs, ratios;
  for (auto _ : state) {
    double per[2];
    RelayUnderTest* relays[2] = {&floor, &daemon};
    for (int i = 0; i < 2; ++i) {
      const std::int64_t cpu0 = relays[i]->CpuNs();
      const double units = window(*relays[i]);
      per[i] = units > 0 ? static_cast<double>(relays[i]->CpuNs() - cpu0) / units : 0;
    }
    floorNs.push_back(per[0]);
    daemonNs.push_back(per[1]);
    if (per[0] > 0) ratios.push_back(per[1] / per[0]);
  }
  state.counters[std::string("floor_ns_per_") + unit] = Median(floorNs);
  state.counters[std::string("daemon_ns_per_") + unit] = Median(daemonNs);
  state.counters["daemon_over_floor"] = Median(ratios);
}

// IN transfers of `state.range(0)` frames, 4,000 in half a second, to a host
// reading PIPE02.
void RelayIn(benchmark::State& state) {
  NameThisThread("bench-host");
  const auto perTransfer = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> transfer(perTransfer * kFrame);
  for (std::uint32_t i = 0; i < perTransfer; ++i) PutDeviceFrame(&transfer[i * kFrame], 0, i);
  FloorAgainstDaemon(
      state,
      [&](RelayUnderTest& relay) {
        constexpr std::uint32_t kTransfers = 4000;
        std::thread feeder([&] {
          NameThisThread("bench-feeder");
          auto next = std::chrono::steady_clock::now();
          for (std::uint32_t i = 0; i < kTransfers; ++i) {
            relay.Device().Send(sim::PipeRole::kFramesIn, transfer.data(), transfer.size());
            next += std::chrono::microseconds(125);
            std::this_thread::sleep_until(next);
          }
        });
        std::uint8_t buffer[1216];
        std::uint32_t got = 0;
        while (got<kTransfers&& ::recv(relay.Host(2), buffer, sizeof buffer, 0)> 0) ++got;
        feeder.join();
        return static_cast<double>(got);
      },
      "transfer");
}
// Five alternate windows, at one frame a transfer and at 64.
void OneAnd64Frames(benchmark::internal::Benchmark* b) {
  b->ArgName("frames")
      ->Arg(1)
      ->Arg(64)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}
BENCHMARK(RelayIn)->Apply(OneAnd64Frames);

// A host's message and the adapter's 16-byte reply on PIPE00, one at a time,
// 2,000 a window: `pipe` 1 a command, 3 a batch of `frames` frames that the
// adapter acknowledges.
void RoundTrips(benchmark::State& state, int pipe, std::uint32_t frames) {
  NameThisThread("bench-host");
  std::vector<std::uint8_t> message(pipe == 1 ? 16 : frames * kFrame);
  if (pipe == 1) {
    message[0] = 0x12;  // a command: the hardware version
    message[1] = 1;
  } else {
    for (std::uint32_t i = 0; i < frames; ++i) PutDeviceFrame(&message[i * kFrame], 0, i);
  }
  FloorAgainstDaemon(
      state,
      [&](RelayUnderTest& relay) {
        double done = 0;
        std::uint8_t reply[64];
        for (int i = 0; i < 2000; ++i) {
          if (::send(relay.Host(pipe), message.data(), message.size(), MSG_NOSIGNAL) < 0) break;
          if (::recv(relay.Host(0), reply, sizeof reply, 0) != 16) break;
          ++done;
        }
        return done;
      },
      "round_trip");
}
void RelayCommand(benchmark::State& state) { RoundTrips(state, 1, 0); }
void RelayTransmit(benchmark::State& state) {
  RoundTrips(state, 3, static_cast<std::uint32_t>(state.range(0)));
}
BENCHMARK(RelayCommand)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RelayTransmit)->Apply(OneAnd64Frames);

// ---- the chain: daemon, library and application ------------------------------

std::int64_t ProcessCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Context switches (voluntary and not) of every thread of this process, by
// whether the thread is the daemon's loop, a feeding adapter or neither.
struct Switches {
  std::int64_t daemon = 0, rest = 0;
};
Switches CountSwitches() {
  Switches out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream status(entry.path() / "status");
    std::int64_t switches = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        switches += std::stoll(line.substr(line.find(':') + 1));
      }
    }
    if (name == "usbd-loop") {
      out.daemon += switches;
    } else if (name != "bench-feeder") {
      out.rest += switches;
    }
  }
  return out;
}

// Opens device `d` with `channels` channels started at 500 kbit/s.
bool OpenDevice(std::uint32_t d, int channels) {
  if (VCI_OpenDevice(KORLIN_DEVICE_TYPE, d, 0) != 1) return false;
  const ChannelConfig config = test::TestConfig();
  for (int ch = 0; ch < channels; ++ch) {
    VCI_ClearBuffer(KORLIN_DEVICE_TYPE, d, static_cast<std::uint32_t>(ch));
    if (VCI_InitCAN(KORLIN_DEVICE_TYPE, d, static_cast<std::uint32_t>(ch), &config) != 1 ||
        VCI_StartCAN(KORLIN_DEVICE_TYPE, d, static_cast<std::uint32_t>(ch)) != 1) {
      return false;
    }
  }
  return true;
}

// state.range(0): frames per second on each channel; (1): frames of each
// channel in one transfer; (2): channels, two to an adapter.
void Chain(benchmark::State& state) {
  NameThisThread("bench-host");
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto perTransfer = static_cast<std::uint32_t>(state.range(1));
  const int channels = static_cast<int>(state.range(2));
  const int adapters = (channels + 1) / 2;
  const int perAdapter = channels < 2 ? 1 : 2;
  SeamDaemon daemon;
  std::vector<std::unique_ptr<sim::Adapter>> models;
  std::vector<SeamDevice*> devices;
  for (int a = 0; a < adapters; ++a) {
    models.push_back(std::make_unique<sim::Adapter>());
    devices.push_back(&daemon.Plug(*models.back()));
    models.back()->Attach(devices.back());
  }
  daemon.StartLoop();
  ::setenv("KORLIN_DEVICE_DIR", daemon.Root().c_str(), 1);
  for (int a = 0; a < adapters; ++a) {
    if (!WaitForFile(daemon.PathOf(static_cast<std::size_t>(a)) + "/control") ||
        !OpenDevice(static_cast<std::uint32_t>(a), perAdapter)) {
      ::unsetenv("KORLIN_DEVICE_DIR");
      return state.SkipWithError("the library cannot open the adapters");
    }
  }
  // One second of traffic a channel per iteration, or KORLIN_CHAIN_SECONDS
  // (scripts/bench_usb_chain.sh runs two lengths and takes the difference).
  const char* seconds = std::getenv("KORLIN_CHAIN_SECONDS");
  const std::uint32_t frames = rate * static_cast<std::uint32_t>(seconds ? std::atoi(seconds) : 1);
  double daemonNs = 0, restNs = 0, received = 0, daemonSwitches = 0, restSwitches = 0;
  for (auto _ : state) {
    std::atomic<std::int64_t> feederCpu{0};
    const Switches switches0 = CountSwitches();
    const std::int64_t loop0 = daemon.LoopCpuNs(), process0 = ProcessCpuNs();
    std::vector<std::thread> feeders;
    for (int a = 0; a < adapters; ++a) {
      feeders.emplace_back([&, a] {
        NameThisThread("bench-feeder");
        std::vector<std::uint8_t> transfer(perTransfer * perAdapter * kFrame);
        const auto period = std::chrono::nanoseconds(1000000000LL * perTransfer / rate);
        auto next = std::chrono::steady_clock::now();
        for (std::uint32_t sent = 0; sent < frames; sent += perTransfer) {
          for (std::uint32_t i = 0; i < perTransfer; ++i) {
            for (int ch = 0; ch < perAdapter; ++ch) {
              PutDeviceFrame(&transfer[(i * perAdapter + ch) * kFrame], ch, sent + i);
            }
          }
          devices[a]->Send(sim::PipeRole::kFramesIn, transfer.data(), transfer.size());
          next += period;
          std::this_thread::sleep_until(next);
        }
        feederCpu += ThreadCpuNs(static_cast<pid_t>(::gettid()));
      });
    }
    std::atomic<std::uint32_t> got{0};
    std::vector<std::thread> readers;
    for (int c = 0; c < channels; ++c) {
      readers.emplace_back([&, c] {
        NameThisThread("bench-app");
        const auto d = static_cast<std::uint32_t>(c / 2), ch = static_cast<std::uint32_t>(c % 2);
        CanFrame out[64];
        std::uint32_t mine = 0;
        while (mine < frames) {
          const std::uint32_t n = VCI_Receive(KORLIN_DEVICE_TYPE, d, ch, out, 64, 1000);
          if (n == 0) break;
          mine += n;
        }
        got += mine;
      });
    }
    for (auto& t : readers) t.join();
    for (auto& t : feeders) t.join();
    const std::int64_t loop = daemon.LoopCpuNs() - loop0;
    const std::int64_t all = ProcessCpuNs() - process0;
    const Switches switches = CountSwitches();
    daemonNs += static_cast<double>(loop);
    restNs += static_cast<double>(all - loop - feederCpu.load());
    received += got.load();
    daemonSwitches += static_cast<double>(switches.daemon - switches0.daemon);
    restSwitches += static_cast<double>(switches.rest - switches0.rest);
  }
  for (int a = 0; a < adapters; ++a)
    VCI_CloseDevice(KORLIN_DEVICE_TYPE, static_cast<std::uint32_t>(a));
  ::unsetenv("KORLIN_DEVICE_DIR");
  const double perFrame = received > 0 ? 1 / received : 0;
  state.counters["frames"] = received;
  state.counters["daemon_ns_per_frame"] = daemonNs * perFrame;
  state.counters["library_ns_per_frame"] = restNs * perFrame;
  state.counters["chain_ns_per_frame"] = (daemonNs + restNs) * perFrame;
  state.counters["daemon_switches_per_frame"] = daemonSwitches * perFrame;
  state.counters["library_switches_per_frame"] = restSwitches * perFrame;
}
BENCHMARK(Chain)
    ->ArgNames({"rate", "frames", "channels"})
    ->Args({8000, 1, 1})
    ->Args({21000, 1, 1})
    ->Args({8000, 4, 1})
    ->Args({8000, 16, 1})
    ->Args({8000, 64, 1})
    ->Args({8000, 8, 1})
    ->Args({8000, 8, 2})
    ->Args({8000, 8, 8})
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
