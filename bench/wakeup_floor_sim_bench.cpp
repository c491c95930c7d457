// SPDX-License-Identifier: MIT
// The cost of each received frame when every frame comes in a transfer of
// its own (a real bus at 1 Mbit/s), and at full speed (64 frames per
// transfer), beside the two baselines of the same run:
//   - bare: one thread per socket blocking in recv, which takes the frames
//     and does nothing with them;
//   - floor: the least any reader-thread design can do, a thread blocking in
//     recv that hands each transfer to a consumer thread through one futex;
//   - library: the receiver threads and one application thread per device
//     blocking in VCI_Receive.
// Printed per figure: frames per second, CPU time per frame of the measured
// threads (from the kernel's per-thread clocks), voluntary context switches
// (wake-ups) per frame, and the bench's own system calls in the window, so a
// run under `perf stat --control` (scripts/bench_wakeups.sh) gives the
// system calls per frame of the measured threads.
// Usage: wakeup_floor_sim_bench MODE DEVICES FRAMES_PER_SECOND_PER_DEVICE SECONDS
//                               [CHANNELS [FRAMES_PER_TRANSFER]]
//   MODE: bare, floor, library (paced: FRAMES_PER_TRANSFER frames per
//         transfer, default 1), or bare-full, floor-full, library-full
//         (64-frame transfers, one device, flooded)
//   CHANNELS: 1 (default), or 2: the frames of each transfer alternate
//         between channel 0 and channel 1, the library runs a VCI_Receive
//         thread per channel, and the floor's reader sorts each transfer's
//         frames by channel and hands them to a consumer per channel
// With KORLIN_PERF_CONTROL=ctl-fifo,ack-fifo the measured window is enabled
// and disabled on perf's control fifos.
#include <sys/prctl.h>

#include <thread>

#include "bench/bench_rig.h"
#include "bench/floor_handoff.h"
#include "dll/lifecycle/library.h"

namespace korlin::bench {
namespace {

constexpr char kOpenerName[] = "korlin-lib";
constexpr std::size_t kTransfer = 64 * 19;

// perf's control fifos, when the bench runs under perf stat --control.
class PerfWindow {
 public:
  PerfWindow() {
    const char* fifos = std::getenv("KORLIN_PERF_CONTROL");
    if (fifos == nullptr) return;
    const std::string text(fifos);
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos) return;
    control_ = std::fopen(text.substr(0, comma).c_str(), "w");
    ack_ = std::fopen(text.substr(comma + 1).c_str(), "r");
  }
  ~PerfWindow() {
    if (control_ != nullptr) std::fclose(control_);
    if (ack_ != nullptr) std::fclose(ack_);
  }
  void Say(const char* command) {
    if (control_ == nullptr || ack_ == nullptr) return;
    std::fprintf(control_, "%s\n", command);
    std::fflush(control_);
    char line[16];
    if (std::fgets(line, sizeof line, ack_) == nullptr) return;
  }

 private:
  std::FILE* control_ = nullptr;
  std::FILE* ack_ = nullptr;
};

std::int64_t VoluntarySwitches(const std::vector<pid_t>& tids) {
  std::int64_t sum = 0;
  for (pid_t tid : tids) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::atoll(line.c_str() + 24);
    }
  }
  return sum;
}

// What the sender puts in each transfer.
struct Traffic {
  double rate = 0;                // frames per second per sink; 0: flooded 64-frame transfers
  std::uint32_t perTransfer = 1;  // frames per paced transfer
  std::uint32_t channels = 1;     // 2: frame i of a transfer is on channel i % 2
};

// Sends paced transfers of `perTransfer` frames to each sink in turn at
// `rate` frames per second per sink, or (rate 0) 64-frame transfers as fast
// as the sink takes them; counts its own system calls.
class Sender {
 public:
  using Sink = std::function<bool(const std::uint8_t*, std::size_t)>;
  Sender(std::vector<Sink> sinks, Traffic traffic) : sinks_(std::move(sinks)), traffic_(traffic) {}
  ~Sender() { Stop(); }

  void Start() {
    thread_ = std::thread([this] {
      NameThisThread("sender");
      ::prctl(PR_SET_TIMERSLACK, 1UL);
      std::uint8_t transfer[kTransfer];
      std::uint32_t counter = 0;
      timespec next{};
      ::clock_gettime(CLOCK_MONOTONIC, &next);
      const bool paced = traffic_.rate > 0;
      const std::uint32_t frames = paced ? traffic_.perTransfer : 64;
      const double transfersPerSecond = traffic_.rate / frames * static_cast<double>(sinks_.size());
      const long step = paced ? static_cast<long>(1e9 / transfersPerSecond) : 0;
      for (std::size_t i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
        Sink& sink = sinks_[i % sinks_.size()];
        if (paced) {
          next.tv_nsec += step;
          while (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, ++next.tv_sec;
          ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
          calls_.fetch_add(1, std::memory_order_relaxed);
        }
        for (std::uint32_t f = 0; f < frames; ++f) {
          const int channel = static_cast<int>(f % traffic_.channels);
          PutDeviceFrame(transfer + 19 * f, channel, counter++);
        }
        if (sink(transfer, 19 * frames)) sent_.fetch_add(frames, std::memory_order_relaxed);
        calls_.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t calls() const { return calls_.load(); }

 private:
  std::vector<Sink> sinks_;
  Traffic traffic_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0}, calls_{0};
};

struct Measured {
  std::atomic<std::uint64_t> frames{0};
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
};

void Report(const char* mode, int devices, const Traffic& traffic, double seconds, Measured& m,
            const std::vector<pid_t>& tids, Sender& sender, PerfWindow& perf) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // up to speed
  perf.Say("enable");
  const std::uint64_t calls0 = sender.calls(), f0 = m.frames.load();
  const std::int64_t cpu0 = CpuNsOf(tids), sw0 = VoluntarySwitches(tids), t0 = NowNs();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::uint64_t calls1 = sender.calls(), f1 = m.frames.load();
  const std::int64_t cpu1 = CpuNsOf(tids), sw1 = VoluntarySwitches(tids), t1 = NowNs();
  perf.Say("disable");
  const double frames = static_cast<double>(std::max<std::uint64_t>(f1 - f0, 1));
  std::printf("mode %s\ndevices %d\nthreads %zu\n", mode, devices, tids.size());
  std::printf("channels %u\nframes_per_transfer %u\n", traffic.channels,
              traffic.rate > 0 ? traffic.perTransfer : 64);
  std::printf("frames_per_second %.0f\n", frames / (static_cast<double>(t1 - t0) / 1e9));
  std::printf("frames %.0f\n", frames);
  std::printf("cpu_ns_per_frame %.1f\n", static_cast<double>(cpu1 - cpu0) / frames);
  std::printf("wakeups_per_frame %.3f\n", static_cast<double>(sw1 - sw0) / frames);
  std::printf("sender_syscalls %llu\n", static_cast<unsigned long long>(calls1 - calls0));
  std::fflush(stdout);
}

// Runs the sender, reports the measured window and tells the measured
// threads to stop.
void SendAndReport(const std::string& mode, int devices, const Traffic& traffic, double seconds,
                   std::vector<Sender::Sink> sinks, Measured& m, const std::vector<pid_t>& tids) {
  Sender sender(std::move(sinks), traffic);
  PerfWindow perf;
  sender.Start();
  Report(mode.c_str(), devices, traffic, seconds, m, tids, sender, perf);
  sender.Stop();
  m.stop.store(true);
}

int RunBaseline(const std::string& mode, int devices, Traffic traffic, double seconds) {
  const bool floor = mode == "floor" || mode == "floor-full";
  if (mode == "bare-full" || mode == "floor-full") traffic.rate = 0;
  const std::uint32_t channels = traffic.channels;
  std::vector<int> readEnds, writeEnds;
  std::vector<Sender::Sink> sinks;
  for (int d = 0; d < devices; ++d) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 1;
    readEnds.push_back(pair[0]);
    writeEnds.push_back(pair[1]);
    sinks.push_back([fd = pair[1]](const std::uint8_t* data, std::size_t size) {
      return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    });
  }
  Measured m;
  // A handoff per device and channel: the reader of two channels sorts each
  // transfer's frames by channel, as a receiver must, and hands each channel
  // its own.
  std::vector<std::unique_ptr<FloorHandoff>> queues;
  for (int d = 0; d < devices; ++d) {
    FloorHandoff* q[2] = {};
    for (std::uint32_t c = 0; c < channels; ++c) {
      queues.push_back(std::make_unique<FloorHandoff>());
      q[c] = queues.back().get();
    }
    const int fd = readEnds[static_cast<std::size_t>(d)];
    m.threads.emplace_back([&m, q, fd, floor, channels] {
      NameThisThread("measured");
      std::uint8_t buffer[kTransfer];
      std::uint8_t sorted[2][kTransfer];
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        const std::size_t frames = static_cast<std::size_t>(n) / 19;
        if (!floor) {
          m.frames.fetch_add(frames, std::memory_order_relaxed);
        } else if (channels == 1) {
          q[0]->Put(buffer, static_cast<std::size_t>(n));
        } else {
          std::size_t size[2] = {};
          for (std::size_t f = 0; f < frames; ++f) {
            const std::uint8_t* frame = buffer + 19 * f;
            const int c = (frame[6] >> 4) & 1;
            std::memcpy(sorted[c] + size[c], frame, 19);
            size[c] += 19;
          }
          for (int c = 0; c < 2; ++c) {
            if (size[c] != 0) q[c]->Put(sorted[c], size[c]);
          }
        }
      }
      for (std::uint32_t c = 0; c < channels; ++c) q[c]->Close();
    });
    if (!floor) continue;
    for (std::uint32_t c = 0; c < channels; ++c) {
      m.threads.emplace_back([&m, handoff = q[c]] {
        NameThisThread("measured");
        std::vector<std::uint8_t> taken;
        while (const std::size_t n = handoff->Take(taken)) {
          m.frames.fetch_add(n / 19, std::memory_order_relaxed);
        }
      });
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::vector<pid_t> tids = ThreadsNamed("measured");
  SendAndReport(mode, devices, traffic, seconds, std::move(sinks), m, tids);
  for (int fd : readEnds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : m.threads) t.join();
  for (int fd : readEnds) ::close(fd);
  for (int fd : writeEnds) ::close(fd);
  return 0;
}

int RunLibrary(const std::string& mode, int devices, Traffic traffic, double seconds) {
  if (mode == "library-full") traffic.rate = 0;
  Rig rig;
  for (int d = 0; d < devices; ++d) {
    char name[16];
    std::snprintf(name, sizeof name, "a%02d", d);
    rig.AddResponder(name);
  }
  bool opened = true;
  std::thread opener([&] {
    NameThisThread(kOpenerName);
    for (int d = 0; d < devices; ++d) {
      VCI_ClearBuffer(KORLIN_DEVICE_TYPE, static_cast<std::uint32_t>(d), 0);
      VCI_ClearBuffer(KORLIN_DEVICE_TYPE, static_cast<std::uint32_t>(d), 1);
      opened = opened && VCI_OpenDevice(KORLIN_DEVICE_TYPE, static_cast<std::uint32_t>(d), 0) == 1;
    }
  });
  opener.join();
  if (!opened) {
    std::fprintf(stderr, "could not open the devices\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // pipes accepted
  std::vector<Sender::Sink> sinks;
  for (int d = 0; d < devices; ++d) {
    sim::HostLink& link = rig.LinkAt(static_cast<std::size_t>(d));
    sinks.push_back([&link](const std::uint8_t* data, std::size_t size) {
      return link.Send(sim::PipeRole::kFramesIn, data, size);
    });
  }
  Measured m;
  for (int d = 0; d < devices; ++d) {
    for (std::uint32_t c = 0; c < traffic.channels; ++c) {
      m.threads.emplace_back([&m, d, c] {
        NameThisThread("measured");
        CanFrame frames[64];
        while (!m.stop.load()) {
          m.frames.fetch_add(
              VCI_Receive(KORLIN_DEVICE_TYPE, static_cast<std::uint32_t>(d), c, frames, 64, 100),
              std::memory_order_relaxed);
        }
      });
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<pid_t> tids = ThreadsNamed("measured");
  const std::vector<pid_t> library = ThreadsNamed(kOpenerName);
  tids.insert(tids.end(), library.begin(), library.end());
  SendAndReport(mode, devices, traffic, seconds, std::move(sinks), m, tids);
  for (auto& t : m.threads) t.join();
  return 0;
}

}  // namespace
}  // namespace korlin::bench

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s MODE DEVICES RATE SECONDS [CHANNELS [FRAMES_PER_TRANSFER]]\n",
                 argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const int devices = std::max(1, std::min(32, std::atoi(argv[2])));
  korlin::bench::Traffic traffic;
  traffic.rate = std::atof(argv[3]);
  const double seconds = std::atof(argv[4]);
  if (argc > 5) traffic.channels = std::atoi(argv[5]) == 2 ? 2 : 1;
  if (argc > 6)
    traffic.perTransfer = static_cast<std::uint32_t>(std::clamp(std::atoi(argv[6]), 1, 64));
  if (mode.rfind("library", 0) != 0) {
    return korlin::bench::RunBaseline(mode, devices, traffic, seconds);
  }
  korlin::LoadLibraryState();
  const int status = korlin::bench::RunLibrary(mode, devices, traffic, seconds);
  korlin::UnloadLibraryState(/*closeOpenDevices=*/true);
  return status;
}
