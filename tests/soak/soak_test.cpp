// SPDX-License-Identifier: MIT
// The soak: four devices under every exported function from several threads
// at once, while an orchestrator closes and reopens them, unplugs and
// replugs their adapters, injects faults and runs suspend and resume cycles.
//
// What it checks:
//   - every data frame carries its period and sequence number; over each
//     period in which a device stays open (its channel 0 started), the
//     application, which keeps reading, gets every frame exactly once and in
//     order;
//   - no call blocks longer than its own time-outs allow, plus the time-outs
//     of the calls on the same device it had to wait behind (checked over
//     the record of every call once the run is over; a watchdog ends the run
//     on a call that never returns);
//   - no crash, no data race (tsan preset), no leak (asan preset).
//
// The run lasts KORLIN_SOAK_SECONDS (default 20; e.g. 3600 on demand), with
// the seed KORLIN_SOAK_SEED (default: from the clock, printed). With
// KORLIN_SOAK_RECORD=FILE the record of every call is written to FILE.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dll/base/device_table.h"
#include "dll/lifecycle/library.h"
#include "dll/power/power_events.h"
#include "korlin.h"
#include "sim/device_model.h"
#include "sim/wire.h"
#include "tests/soak/call_log.h"
#include "tests/support/export_calls.h"
#include "tests/support/sim_rig.h"
#include "tests/support/test_records.h"

namespace korlin::test {
namespace {

using Clock = std::chrono::steady_clock;
using sim::PipeRole;

constexpr std::uint32_t kDevices = 4;
constexpr std::int64_t kHangMs = 60000;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kSlackMs = 3000;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr std::int64_t kSlackMs = 3000;
#else
constexpr std::int64_t kSlackMs = 1000;
#endif
#else
constexpr std::int64_t kSlackMs = 1000;
#endif

std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && text[0] != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// ---- devices, traffic and checks -------------------------------------------

// Data frames on channel 0: bytes 0-1 the period, 2-5 the sequence number.
struct Stream {
  std::atomic<std::uint32_t> period{0};  // 0: no period runs
  std::atomic<bool> generate{false};
  std::atomic<bool> generatorIdle{true};
  std::atomic<std::uint64_t> delivered{0};  // by the adapter in this period
  std::atomic<std::uint64_t> next{0};       // the sequence number the reader expects
  std::atomic<std::uint64_t> checked{0};    // over the whole run
  std::mutex problemsLock;
  std::vector<std::string> problems;

  void Problem(const std::string& text) {
    std::lock_guard<std::mutex> guard(problemsLock);
    if (problems.size() < 20) problems.push_back(text);
  }
};

// Thread numbers in the call log.
enum : int {
  kOrchestrator = 0,
  kFirstMixer = 1,
  kWild = kFirstMixer + kDevices,
  kFirstReader = kWild + 1,
  kThreads = kFirstReader + kDevices
};

// The mixers' and the wild thread's arguments, from the random engine.
class RandomArguments final : public ArgumentSource {
 public:
  explicit RandomArguments(std::uint64_t seed) : random_(static_cast<std::uint32_t>(seed)) {}
  std::uint32_t Pick(std::uint32_t n) override { return static_cast<std::uint32_t>(random_() % n); }
  std::uint32_t Word() override { return static_cast<std::uint32_t>(random_()); }

 private:
  std::mt19937 random_;
};

// One mixer per device: every exported function but open and close with
// arguments of the contract, and channel 0 left alone where a call would
// change what it receives (resets, timing and filter, register writes,
// clearing, taking its frames, sending).
const CallSpace kMixerSpace{
    .anyValue = false,
    .openAndClose = false,
    .maxWaitMs = 19,
    .channel = [](ArgumentSource& source, std::uint32_t, bool, bool disturbs) -> std::uint32_t {
      return disturbs ? 1 : source.Pick(2);
    }};

// The wild thread: every exported function with any arguments, on indices
// without adapters or outside the table and channels outside the tables, so
// that each returns at once.
const CallSpace kWildSpace{
    .anyValue = true,
    .openAndClose = true,
    .maxWaitMs = 5,
    .channel = [](ArgumentSource& source, std::uint32_t, bool, bool) -> std::uint32_t {
      return source.Pick(2) == 0 ? 7 : 0xFFFFFFFE;
    }};
// (Not 0xFFFFFFFF: in the call log that names every device.)
constexpr std::uint32_t kWildDevices[] = {5, 9, 31, 32, 40, 0x80000000u};

// What the run did, for its last line.
struct Counts {
  std::atomic<std::uint64_t> faults{0}, suspends{0}, unplugs{0}, reopens{0}, periods{0};
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    LoadLibraryState();
    rig_ = std::make_unique<SimRig>();
    ASSERT_TRUE(rig_->ok());
    for (std::uint32_t d = 0; d < kDevices; ++d) {
      sim::AdapterOptions options;
      options.recordLimit = 0;
      adapters_.push_back(&rig_->AddAdapter("d" + std::to_string(d), options));
      rig_->Join("soak-mix", {adapters_.back()}, {1});
    }
  }

  void TearDown() override {
    // Each close waits out its second reset's time-out: side by side.
    std::vector<std::thread> closers;
    for (std::uint32_t d = 0; d < kDevices; ++d) {
      closers.emplace_back([d] { VCI_CloseDevice(KORLIN_DEVICE_TYPE, d); });
    }
    for (auto& t : closers) t.join();
    adapters_.clear();
    rig_.reset();
    UnloadLibraryState(/*closeOpenDevices=*/true);
  }

  // ---- the threads beside the orchestrator ---------------------------------

  // The adapters' side: each delivers numbered frames on channel 0 in bursts,
  // never more than 1000 ahead of the reader (its own buffer holds 4096).
  void Generate(std::uint32_t d) {
    Stream& s = streams_[d];
    while (!stop_.load()) {
      if (!s.generate.load()) {
        s.generatorIdle.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      s.generatorIdle.store(false);
      if (!s.generate.load()) continue;
      const std::uint32_t period = s.period.load();
      for (int i = 0; i < 8 && s.delivered.load() < s.next.load() + 1000; ++i) {
        const std::uint64_t seq = s.delivered.load();
        sim::BusFrame frame;
        frame.id = 0x100 + d;
        frame.dlc = 8;
        frame.data[0] = static_cast<std::uint8_t>(period);
        frame.data[1] = static_cast<std::uint8_t>(period >> 8);
        for (int k = 0; k < 4; ++k) frame.data[2 + k] = static_cast<std::uint8_t>(seq >> (8 * k));
        adapters_[d]->DeliverFrame(0, frame);
        s.delivered.store(seq + 1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // The application's reader of channel 0, checking the order.
  void Read(std::uint32_t d) {
    Stream& s = streams_[d];
    CanFrame frames[64];
    while (!stop_.load()) {
      const std::uint32_t n =
          log_.Call(kFirstReader + static_cast<int>(d), "Receive(channel 0)", d, false, 50,
                    [&] { return VCI_Receive(KORLIN_DEVICE_TYPE, d, 0, frames, 64, 50); });
      for (std::uint32_t i = 0; i < n; ++i) {
        const CanFrame& f = frames[i];
        const std::uint32_t period = f.data[0] | f.data[1] << 8;
        std::uint64_t seq = 0;
        for (int k = 0; k < 4; ++k) seq |= std::uint64_t{f.data[2 + k]} << (8 * k);
        const std::uint64_t expected = s.next.load();
        if (period != s.period.load() || seq != expected || f.canId != 0x100 + d) {
          char text[160];
          std::snprintf(text, sizeof text,
                        "device %u: frame of period %u seq %llu, expected period %u seq %llu", d,
                        period, static_cast<unsigned long long>(seq), s.period.load(),
                        static_cast<unsigned long long>(expected));
          s.Problem(text);
        }
        s.next.store(expected + 1);
        s.checked.fetch_add(1);
      }
    }
  }

  // One call from the table, recorded, and its result within what it may return.
  void CallOnce(int thread, ArgumentSource& source, const CallSpace& space, std::uint32_t d) {
    const ExportCall call = MakeExportCall(source, space, d);
    const std::uint32_t result =
        log_.Call(thread, call.name, d, call.command, call.ownMs, call.run);
    if (result > call.limit) ADD_FAILURE() << call.name << " on device " << d << ": " << result;
  }

  void Mix(std::uint32_t d, std::uint64_t seed) {
    RandomArguments source(seed + d + 1);
    while (!stop_.load()) {
      CallOnce(kFirstMixer + static_cast<int>(d), source, kMixerSpace, d);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  void Wild(std::uint64_t seed) {
    RandomArguments source(seed + 100);
    while (!stop_.load()) {
      const std::uint32_t d = kWildDevices[source.Pick(std::size(kWildDevices))];
      CallOnce(kWild, source, kWildSpace, d);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  // A call that never returns ends the run with the state it hangs in.
  void Watch() {
    while (!stop_.load()) {
      const std::int64_t oldest = log_.OldestInFlight();
      if (oldest != 0 && NowMs() - oldest > kHangMs) {
        std::fprintf(stderr, "soak: a call has not returned for %lld ms\n",
                     static_cast<long long>(NowMs() - oldest));
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // ---- the orchestrator's steps --------------------------------------------

  template <typename F>
  std::uint32_t Call(const char* name, std::uint32_t d, bool command, std::int64_t ms, F&& f) {
    return log_.Call(kOrchestrator, name, d, command, ms, f);
  }
  void Open(std::uint32_t d) {
    Call("OpenDevice", d, false, kOpenMs, [&] { return VCI_OpenDevice(KORLIN_DEVICE_TYPE, d, 0); });
  }
  void Close(std::uint32_t d) {
    Call("CloseDevice", d, true, kCloseMs, [&] { return VCI_CloseDevice(KORLIN_DEVICE_TYPE, d); });
  }

  // Starts a period once channel 0 is on the bus, as the adapter sees it,
  // and the adapter has taken the host's pipes of this open (its frames
  // would otherwise go to the connection of an earlier open, or to none).
  void StartPeriod(std::uint32_t d) {
    Stream& s = streams_[d];
    for (int attempt = 0; attempt < 5 && !adapters_[d]->Channel(0).started; ++attempt) {
      Open(d);
      const ChannelConfig config = TestConfig();
      Call("InitCAN", d, true, 7 * kExchangeMs,
           [&] { return VCI_InitCAN(KORLIN_DEVICE_TYPE, d, 0, &config); });
      Call("StartCAN", d, true, kExchangeMs,
           [&] { return VCI_StartCAN(KORLIN_DEVICE_TYPE, d, 0); });
    }
    if (!adapters_[d]->Channel(0).started) return;
    if (!rig_->WaitForHost(*adapters_[d])) {
      s.Problem("device " + std::to_string(d) + ": started, but its frame-in pipe is not taken");
      return;
    }
    s.next.store(0);
    s.delivered.store(0);
    s.period.store(++periodCounter_);
    s.generate.store(true);
    counts_.periods.fetch_add(1);
  }

  // Ends a period: the adapter stops, and the reader must then get every
  // frame that the adapter delivered in it.
  void EndPeriod(std::uint32_t d) {
    Stream& s = streams_[d];
    if (s.period.load() == 0) return;
    s.generate.store(false);
    while (!s.generatorIdle.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (s.next.load() < s.delivered.load() && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (s.next.load() != s.delivered.load()) {
      char text[120];
      std::snprintf(text, sizeof text, "device %u period %u: %llu frames delivered, %llu received",
                    d, s.period.load(), static_cast<unsigned long long>(s.delivered.load()),
                    static_cast<unsigned long long>(s.next.load()));
      s.Problem(text);
    }
    s.period.store(0);
  }

  void CloseAndReopen(std::uint32_t d) {
    EndPeriod(d);
    Close(d);
    Open(d);
    counts_.reopens.fetch_add(1);
    StartPeriod(d);
  }

  void UnplugAndReplug(std::uint32_t d, std::mt19937& random) {
    EndPeriod(d);
    adapters_[d]->Unplug();
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 50));
    adapters_[d]->Replug();
    Close(d);  // a lost device: only the claim is released
    counts_.unplugs.fetch_add(1);
    StartPeriod(d);
  }

  void SuspendAndResume(std::mt19937& random) {
    for (std::uint32_t k = 0; k < kDevices; ++k) EndPeriod(k);
    Call("SuspendDevices", kEveryDevice, true, kDevices * kCloseMs, [] {
      SuspendDevices(Power());
      return 1u;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
    Call("ResumeDevices", kEveryDevice, true, kDevices * (kOpenMs + 4 * 8 * kExchangeMs), [] {
      ResumeDevices(Power());
      return 1u;
    });
    counts_.suspends.fetch_add(1);
    for (std::uint32_t k = 0; k < kDevices; ++k) StartPeriod(k);
  }

  // A fault for a while, traffic and mixers going on.
  void InjectFault(std::uint32_t d, std::mt19937& random) {
    sim::Adapter& a = *adapters_[d];
    const sim::CommandCode codes[] = {
        sim::kReadHardwareVersion, sim::kSetBitTiming,        sim::kSetFilter,
        sim::kReadBusStatistics,   sim::kReadMemory,          sim::kWriteMemory,
        sim::kWriteRegister,       sim::kReadRegister,        sim::kStartChannel,
        sim::kResetChannel,        sim::kReadFirmwareVersion, sim::kReadChannelCount,
        sim::kReadSerialNumber,    sim::kReadHardwareType};
    switch (random() % 7) {
      case 0:
        a.SetReplyFault(
            codes[random() % std::size(codes)],
            {static_cast<sim::ReplyFaultKind>(1 + random() % 3),
             static_cast<std::uint32_t>(random() % 1500), 1 + static_cast<int>(random() % 3)});
        break;
      case 1:
        a.SetAckFault({static_cast<sim::AckFaultKind>(1 + random() % 3),
                       static_cast<std::uint32_t>(random() % 2500),
                       static_cast<std::uint8_t>(random() % 3),
                       1 + static_cast<int>(random() % 3)});
        break;
      case 2:
        a.SetStall(random() % 2 ? PipeRole::kCommands : PipeRole::kFramesOut, true);
        break;
      case 3:
        a.SendRaw(random() % 2 ? PipeRole::kResponses : PipeRole::kFramesIn,
                  {static_cast<std::uint8_t>(random())});
        break;
      case 4:
        a.SetTrailingPartialFrame(1 + random() % 18);
        break;
      case 5:
        // One of the five status codes kStatusRxOverrun to kStatusBusError.
        a.InjectStatus(static_cast<int>(random() % 2),
                       static_cast<std::uint8_t>(sim::kStatusRxOverrun + random() % 5),
                       static_cast<std::uint8_t>(random()));
        break;
      default:
        a.SendRaw(PipeRole::kResponses, {sim::kAckMarker, static_cast<std::uint8_t>(random() % 4),
                                         static_cast<std::uint8_t>(random())});
        break;
    }
    counts_.faults.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
    a.ClearFaults();
  }

  // One of the orchestrator's moves, chosen at random: mostly faults.
  void Orchestrate(std::mt19937& random) {
    const std::uint32_t d = static_cast<std::uint32_t>(random() % kDevices);
    const std::uint32_t move = static_cast<std::uint32_t>(random() % 16);
    if (move == 0) {
      CloseAndReopen(d);
    } else if (move == 1) {
      UnplugAndReplug(d, random);
    } else if (move == 2) {
      SuspendAndResume(random);
    } else if (move <= 11) {
      InjectFault(d, random);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 200));
    }
  }

  // Every problem the streams and the call record found; the frames checked.
  std::uint64_t Check(std::size_t* calls) {
    std::uint64_t checked = 0;
    for (Stream& s : streams_) {
      checked += s.checked.load();
      for (const std::string& p : s.problems) ADD_FAILURE() << p;
    }
    for (const std::string& overrun : log_.Overruns(kSlackMs, calls)) ADD_FAILURE() << overrun;
    if (const char* record = std::getenv("KORLIN_SOAK_RECORD"); record != nullptr && *record) {
      std::FILE* file = std::fopen(record, "w");
      EXPECT_TRUE(file != nullptr && log_.Write(file)) << record;
      if (file != nullptr) std::fclose(file);
    }
    return checked;
  }

  std::unique_ptr<SimRig> rig_;
  std::vector<sim::Adapter*> adapters_;
  CallLog log_{kThreads};
  Stream streams_[kDevices];
  std::atomic<bool> stop_{false};
  Counts counts_;
  std::uint32_t periodCounter_ = 0;  // the orchestrator's
};

TEST_F(Soak, NoFrameLostNoCallBlockedNoCrash) {
  const std::uint64_t seconds = EnvNumber("KORLIN_SOAK_SECONDS", 20);
  const std::uint64_t seed = EnvNumber(
      "KORLIN_SOAK_SEED", static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
  std::printf("soak: %llu s, seed %llu\n", static_cast<unsigned long long>(seconds),
              static_cast<unsigned long long>(seed));

  std::vector<std::thread> threads;
  for (std::uint32_t d = 0; d < kDevices; ++d) {
    threads.emplace_back([this, d] { Generate(d); });
    threads.emplace_back([this, d] { Read(d); });
    threads.emplace_back([this, d, seed] { Mix(d, seed); });
  }
  threads.emplace_back([this, seed] { Wild(seed); });
  threads.emplace_back([this] { Watch(); });

  std::mt19937 random(static_cast<std::uint32_t>(seed));
  for (std::uint32_t d = 0; d < kDevices; ++d) StartPeriod(d);
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) Orchestrate(random);
  for (std::uint32_t d = 0; d < kDevices; ++d) EndPeriod(d);
  stop_.store(true);
  for (auto& t : threads) t.join();

  std::size_t calls = 0;
  const std::uint64_t checked = Check(&calls);
  std::printf(
      "soak: %llu s, %zu calls, %llu frames checked in %llu periods, %llu faults, %llu "
      "suspend/resume cycles, %llu unplugs, %llu close/reopens\n",
      static_cast<unsigned long long>(seconds), calls, static_cast<unsigned long long>(checked),
      static_cast<unsigned long long>(counts_.periods.load()),
      static_cast<unsigned long long>(counts_.faults.load()),
      static_cast<unsigned long long>(counts_.suspends.load()),
      static_cast<unsigned long long>(counts_.unplugs.load()),
      static_cast<unsigned long long>(counts_.reopens.load()));
  EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace korlin::test
