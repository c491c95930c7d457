// SPDX-License-Identifier: MIT
// 32 adapters open, both channels of each on a paced 1 Mbit/s bus that a
// peer adapter keeps full, and then the same 32 devices with no traffic.
// Prints, as `key value` lines for scripts/bench.sh:
//   - frames per second received through the library, and offered by the buses;
//   - the CPU time of the library's own threads (the 64 receiver and
//     dispatcher threads, found by the name they inherit from the thread that
//     opened the devices) and of the application's readers per second of
//     traffic, beside that of bare readers of the same 32 frame-in sockets
//     and of the floor (a reader and a consumer per device) in the same run;
//   - the resident memory per queued frame while the application stops reading;
//   - the CPU time of the library's threads per second with no traffic.
// Usage: scale_sim_bench [seconds of each measurement, default 5]
#include <malloc.h>

#include <thread>

#include "bench/bench_rig.h"
#include "bench/floor_handoff.h"
#include "dll/lifecycle/library.h"

namespace korlin::bench {
namespace {

constexpr int kDevices = 32;
constexpr char kOpenerName[] = "korlin-lib";

void Print(const char* key, double value) { std::printf("%s %.3f\n", key, value); }

// 32 adapters a00..a31 for the host, 32 unpublished peers keeping 64 paced
// buses full of 8-byte frames.
class Traffic {
 public:
  explicit Traffic(Rig& rig) {
    for (int i = 0; i < kDevices; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "a%02d", i);
      sim::Adapter& host = rig.AddAdapter(name);
      sim::AdapterOptions options;
      options.recordLimit = 0;
      auto peer = std::make_unique<sim::Adapter>(options);
      for (int ch = 0; ch < 2; ++ch) {
        sim::VirtualBus& bus = rig.NewBus(std::string(name) + "." + std::to_string(ch));
        bus.SetPacing(true);
        host.JoinBus(ch, &bus);
        peer->JoinBus(ch, &bus);
        sim::StartPeerChannel(*peer, ch, 0x00, 0x14);  // 1 Mbit/s
      }
      peers_.push_back(std::move(peer));
    }
  }
  ~Traffic() {
    Stop();
    for (auto& peer : peers_) {
      for (int ch = 0; ch < 2; ++ch) peer->JoinBus(ch, nullptr);
    }
  }

  // One sender per bus; a paced bus makes it wait for room, so each bus runs
  // back to back at its bit rate.
  void Start() {
    stop_.store(false);
    for (auto& peer : peers_) {
      for (int ch = 0; ch < 2; ++ch) {
        senders_.emplace_back([this, adapter = peer.get(), ch] {
          std::uint8_t batch[57];
          std::uint32_t counter = 0;
          while (!stop_.load()) {
            for (int i = 0; i < 3; ++i) PutDeviceFrame(batch + 19 * i, ch, counter++);
            adapter->OnHostMessage(sim::PipeRole::kFramesOut, batch, sizeof batch);
            offered_.fetch_add(3);
          }
        });
      }
    }
  }
  void Stop() {
    stop_.store(true);
    for (auto& peer : peers_) {
      for (int ch = 0; ch < 2; ++ch) {
        // Ends a sender's wait for room on its paced bus.
        if (sim::VirtualBus* bus = peer->BusOf(ch)) bus->SetPacing(false);
      }
    }
    for (auto& sender : senders_) sender.join();
    senders_.clear();
    for (auto& peer : peers_) {
      for (int ch = 0; ch < 2; ++ch) {
        if (sim::VirtualBus* bus = peer->BusOf(ch)) bus->SetPacing(true);
      }
    }
  }
  std::uint64_t offered() const { return offered_.load(); }

 private:
  std::vector<std::unique_ptr<sim::Adapter>> peers_;
  std::vector<std::thread> senders_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> offered_{0};
};

// The application: one thread per device reading both channels.
class Readers {
 public:
  void Start() {
    for (int d = 0; d < kDevices; ++d) {
      threads_.emplace_back([this, d] {
        NameThisThread("app-reader");
        CanFrame frames[64];
        while (!stop_.load()) {
          if (paused_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
          }
          for (std::uint32_t ch = 0; ch < 2; ++ch) {
            received_.fetch_add(
                VCI_Receive(KORLIN_DEVICE_TYPE, static_cast<std::uint32_t>(d), ch, frames, 64, 5));
          }
        }
      });
    }
  }
  void Stop() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  void Pause(bool paused) { paused_.store(paused); }
  std::uint64_t received() const { return received_.load(); }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false}, paused_{false};
  std::atomic<std::uint64_t> received_{0};
};

// Bytes the heap has handed out (glibc), which the resident size can hide
// when freed pages are reused.
std::size_t HeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

double Seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

// The library's threads: every thread named after the opener, which has ended.
std::vector<pid_t> LibraryThreads() { return ThreadsNamed(kOpenerName); }

bool OpenAll() {
  bool ok = true;
  std::thread opener([&] {
    NameThisThread(kOpenerName);
    const ChannelConfig config = test::TestConfig({.btr1 = 0x14});
    for (std::uint32_t d = 0; d < kDevices; ++d) {
      VCI_ClearBuffer(KORLIN_DEVICE_TYPE, d, 0);
      VCI_ClearBuffer(KORLIN_DEVICE_TYPE, d, 1);
      ok = ok && VCI_OpenDevice(KORLIN_DEVICE_TYPE, d, 0) == 1;
      for (std::uint32_t ch = 0; ch < 2 && ok; ++ch) {
        ok = VCI_InitCAN(KORLIN_DEVICE_TYPE, d, ch, &config) == 1 &&
             VCI_StartCAN(KORLIN_DEVICE_TYPE, d, ch) == 1;
      }
    }
  });
  opener.join();
  return ok;
}

// Readers of the same 32 frame-in sockets without the library, with the
// channels started straight in the models. Bare: a thread per socket
// blocking in recv, which drops what it read. Floor: the same thread hands
// each transfer to a consumer thread per device through one futex (the least
// a design with a reader thread and an application thread can cost).
// Prints `<prefix>_frames_per_second` and `<prefix>_cpu_ms_per_second`;
// returns the CPU time per frame in nanoseconds.
double Baseline(Rig& rig, Traffic& traffic, double seconds, bool floor) {
  const char* prefix = floor ? "floor" : "bare";
  std::vector<int> fds;
  for (int d = 0; d < kDevices; ++d) {
    sim::StartPeerChannel(rig.AdapterAt(static_cast<std::size_t>(d)), 0, 0x00, 0x14);
    sim::StartPeerChannel(rig.AdapterAt(static_cast<std::size_t>(d)), 1, 0x00, 0x14);
    fds.push_back(ConnectSocket(rig.PathOf(static_cast<std::size_t>(d)) + "/PIPE02"));
  }
  std::atomic<std::uint64_t> frames{0};
  std::vector<std::unique_ptr<FloorHandoff>> handoffs;
  std::vector<std::thread> threads;
  for (int fd : fds) {
    handoffs.push_back(std::make_unique<FloorHandoff>());
    FloorHandoff* handoff = floor ? handoffs.back().get() : nullptr;
    threads.emplace_back([fd, handoff, &frames] {
      NameThisThread("baseline");
      std::uint8_t buffer[64 * 19];
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (handoff != nullptr) {
          handoff->Put(buffer, static_cast<std::size_t>(n));
        } else {
          frames.fetch_add(static_cast<std::uint64_t>(n) / 19);
        }
      }
      if (handoff != nullptr) handoff->Close();
    });
    if (handoff == nullptr) continue;
    threads.emplace_back([handoff, &frames] {
      NameThisThread("baseline");
      std::vector<std::uint8_t> taken;
      while (const std::size_t n = handoff->Take(taken)) frames.fetch_add(n / 19);
    });
  }
  traffic.Start();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::vector<pid_t> tids = ThreadsNamed("baseline");
  const std::int64_t cpu0 = CpuNsOf(tids), t0 = NowNs();
  const std::uint64_t f0 = frames.load();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::int64_t cpu1 = CpuNsOf(tids), t1 = NowNs();
  const std::uint64_t f1 = frames.load();
  traffic.Stop();
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : threads) t.join();
  for (int fd : fds) ::close(fd);
  const double wall = Seconds(t1 - t0);
  std::printf("%s_frames_per_second %.3f\n", prefix, static_cast<double>(f1 - f0) / wall);
  std::printf("%s_cpu_ms_per_second %.3f\n", prefix, static_cast<double>(cpu1 - cpu0) / 1e6 / wall);
  return static_cast<double>(cpu1 - cpu0) /
         static_cast<double>(std::max<std::uint64_t>(f1 - f0, 1));
}

int Run(double seconds) {
  NameThisThread("scale-main");
  Rig rig;
  Traffic traffic(rig);

  Baseline(rig, traffic, seconds, /*floor=*/false);
  const double floorNsPerFrame = Baseline(rig, traffic, seconds, /*floor=*/true);

  if (!OpenAll()) {
    std::fprintf(stderr, "could not open the 32 devices\n");
    return 1;
  }
  const std::vector<pid_t> library = LibraryThreads();
  Print("library_threads", static_cast<double>(library.size()));

  Readers readers;
  readers.Start();
  traffic.Start();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // up to speed

  const std::int64_t cpu0 = CpuNsOf(library), t0 = NowNs();
  const std::vector<pid_t> app = ThreadsNamed("app-reader");
  const std::int64_t appCpu0 = CpuNsOf(app);
  const std::uint64_t r0 = readers.received(), o0 = traffic.offered();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::int64_t cpu1 = CpuNsOf(library), t1 = NowNs(), appCpu1 = CpuNsOf(app);
  const std::uint64_t r1 = readers.received(), o1 = traffic.offered();
  const double wall = Seconds(t1 - t0);
  Print("frames_per_second", static_cast<double>(r1 - r0) / wall);
  Print("offered_frames_per_second", static_cast<double>(o1 - o0) / wall);
  Print("library_cpu_ms_per_second", static_cast<double>(cpu1 - cpu0) / 1e6 / wall);
  Print("library_cpu_ns_per_frame", static_cast<double>(cpu1 - cpu0) /
                                        static_cast<double>(std::max<std::uint64_t>(r1 - r0, 1)));
  Print("application_cpu_ms_per_second", static_cast<double>(appCpu1 - appCpu0) / 1e6 / wall);
  // The library's threads and the application's together, against the floor.
  const double bothNsPerFrame = static_cast<double>(cpu1 - cpu0 + appCpu1 - appCpu0) /
                                static_cast<double>(std::max<std::uint64_t>(r1 - r0, 1));
  Print("floor_cpu_ns_per_frame", floorNsPerFrame);
  Print("library_and_application_cpu_ns_per_frame", bothNsPerFrame);
  Print("library_and_application_per_floor", bothNsPerFrame / std::max(floorNsPerFrame, 1.0));

  // Memory per queued frame: the application stops reading for a while.
  readers.Pause(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::uint64_t queued0 = 0;
  for (std::uint32_t d = 0; d < kDevices; ++d) {
    queued0 +=
        VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, d, 0) + VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, d, 1);
  }
  const std::size_t rss0 = ResidentBytes(), heap0 = HeapBytes();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::size_t rss1 = ResidentBytes(), heap1 = HeapBytes();
  std::uint64_t queued1 = 0;
  for (std::uint32_t d = 0; d < kDevices; ++d) {
    queued1 +=
        VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, d, 0) + VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, d, 1);
  }
  Print("queued_frames", static_cast<double>(queued1));
  const double newlyQueued = static_cast<double>(std::max<std::uint64_t>(queued1 - queued0, 1));
  Print("heap_bytes_per_queued_frame",
        (static_cast<double>(heap1) - static_cast<double>(heap0)) / newlyQueued);
  Print("resident_bytes_per_queued_frame",
        (static_cast<double>(rss1) - static_cast<double>(rss0)) / newlyQueued);
  traffic.Stop();
  readers.Pause(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // drained
  readers.Stop();

  // Idle: the 32 devices open, no traffic, no application calls.
  const std::int64_t idle0 = CpuNsOf(library), i0 = NowNs();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const std::int64_t idle1 = CpuNsOf(library), i1 = NowNs();
  Print("idle_library_cpu_us_per_second",
        static_cast<double>(idle1 - idle0) / 1e3 / Seconds(i1 - i0));

  // Each close waits out its second reset's time-out: close them side by side.
  std::vector<std::thread> closers;
  for (std::uint32_t d = 0; d < kDevices; ++d) {
    closers.emplace_back([d] { VCI_CloseDevice(KORLIN_DEVICE_TYPE, d); });
  }
  for (auto& t : closers) t.join();
  return 0;
}

}  // namespace
}  // namespace korlin::bench

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  korlin::LoadLibraryState();
  const int status = korlin::bench::Run(seconds > 0 ? seconds : 5.0);
  korlin::UnloadLibraryState(/*closeOpenDevices=*/true);
  return status;
}
