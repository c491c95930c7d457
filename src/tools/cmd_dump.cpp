// korlinctl dump D[.C]...: received frames on standard output in the candump
// log format, status frames and errors on standard error. One thread per
// channel waits in VCI_Receive; Ctrl-C (or --count, --duration) ends them,
// and the devices are reset and closed on the way out.
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "can_text.h"
#include "commands.h"
#include "device.h"
#include "report.h"
#include "terminal.h"

namespace korlin::tools {
namespace {

constexpr std::uint32_t kReceiveBatch = 64;
constexpr std::uint32_t kWaitMs = 50;   // how soon a stop request is seen
constexpr double kLivenessEvery = 1.0;  // seconds between checks that the adapter answers

struct Target {
  std::uint32_t device;
  int channel;
};

class Dump {
 public:
  explicit Dump(std::uint64_t limit) : limit_(limit) {}

  // Runs in the channel's own thread until a stop request.
  void Receive(const Device& device, int channel) {
    CanFrame frames[kReceiveBatch];
    const std::uint32_t d = device.Index();
    const auto ch = static_cast<std::uint32_t>(channel);
    // A silent channel and an unplugged adapter look alike to VCI_Receive.
    double nextCheck = SteadySeconds() + kLivenessEvery;
    while (!StopRequested()) {
      const std::uint32_t n = VCI_Receive(0, d, ch, frames, kReceiveBatch, kWaitMs);
      if (n > 0) Print(d, ch, frames, n);
      if (SteadySeconds() >= nextCheck) {
        if (!device.Answers(channel)) {
          std::lock_guard<std::mutex> lock(outputLock_);
          std::fprintf(stderr, "korlinctl dump: %s: the adapter does not answer (unplugged?)\n",
                       InterfaceName(d, ch).c_str());
          adapterLost_.store(true);
          RequestStop();
          break;
        }
        nextCheck = SteadySeconds() + kLivenessEvery;
      }
      ReportEvents(device, channel);
    }
  }

  std::uint64_t Printed() const { return printed_.load(); }
  bool Failed() const { return outputFailed_.load() || adapterLost_.load(); }

 private:
  void Print(std::uint32_t d, std::uint32_t ch, const CanFrame* frames, std::uint32_t n) {
    const std::int64_t now = WallClockMicroseconds();
    std::lock_guard<std::mutex> lock(outputLock_);
    for (std::uint32_t i = 0; i < n; ++i) {
      if (limit_ != 0 && printed_.load() >= limit_) break;
      const std::string line = FormatLogLine(now, d, ch, frames[i]) + "\n";
      std::fputs(line.c_str(), stdout);
      ++printed_;
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      outputFailed_.store(true);
      RequestStop();
    }
    if (limit_ != 0 && printed_.load() >= limit_) RequestStop();
  }

  // Status frames in full; error records only for what no status frame
  // tells (each status frame also sets the record).
  void ReportEvents(const Device& device, int channel) {
    const std::string name = InterfaceName(device.Index(), static_cast<std::uint32_t>(channel));
    CanFrame frame{};
    while (device.TakeStatusFrame(channel, &frame)) {
      std::lock_guard<std::mutex> lock(outputLock_);
      std::fprintf(stderr, "%s status: %s\n", name.c_str(), StatusFrameText(frame).c_str());
    }
    const ErrorInfo error = device.ReadError(channel);
    if (error.code != 0 && error.code > KORLIN_ERR_BUS) {
      std::lock_guard<std::mutex> lock(outputLock_);
      std::fprintf(stderr, "%s error: %s\n", name.c_str(), ErrorText(error).c_str());
    }
  }

  const std::uint64_t limit_;
  std::mutex outputLock_;
  std::atomic<std::uint64_t> printed_{0};
  std::atomic<bool> outputFailed_{false};
  std::atomic<bool> adapterLost_{false};
};

}  // namespace

int RunDump(const Arguments& args) {
  std::vector<OptionSpec> optionList = ChannelSetupOptions(/*listenOnly=*/true);
  optionList.push_back({"--count", "N", "stop after N frames"});
  optionList.push_back({"--duration", "SECONDS", "stop after this time"});
  Options options(optionList);
  options.Parse(args);
  if (PrintHelpIfAsked(
          options, "dump D[.C]... [options]",
          "Configures and starts the channels (D alone: both channels of device D) and\n"
          "prints every received frame in the candump log format, one line each:\n"
          "  (seconds.microseconds) korlinD.C ID#DATA\n"
          "with 3 hex digits for standard and 8 for extended identifiers and ID#R for\n"
          "remote frames, so that the can-utils and python-can log tools read it.\n"
          "Status frames and errors go to standard error. Ctrl-C stops; the channels\n"
          "are reset and the devices closed. An adapter that stops answering (unplugged)\n"
          "ends the dump with exit status 1.")) {
    return 0;
  }
  ExpectPositionals(options, 1, 64, "D[.C] (device and channel)");
  const ChannelSetup setup = ChannelSetupFrom(options);
  const std::uint64_t limit =
      options.Has("--count") ? ParseUnsigned(options.Value("--count"), "--count", 1, UINT64_MAX)
                             : 0;
  const double duration =
      options.Has("--duration") ? ParseSeconds(options.Value("--duration"), "--duration") : 0;

  std::vector<Target> targets;
  for (const std::string& text : options.Positionals()) {
    const ChannelRef ref = ParseChannelRef(text, /*channelRequired=*/false);
    for (int ch = 0; ch < static_cast<int>(kChannelCount); ++ch) {
      if (ref.channel >= 0 && ch != ref.channel) continue;
      bool known = false;
      for (const Target& t : targets) known = known || (t.device == ref.device && t.channel == ch);
      if (!known) targets.push_back({ref.device, ch});
    }
  }

  InstallStopHandler();
  std::map<std::uint32_t, std::unique_ptr<Device>> devices;
  for (const Target& t : targets) {
    auto& device = devices[t.device];
    if (!device) device = std::make_unique<Device>(t.device);
    device->StartChannel(t.channel, setup);
  }
  if (IsTerminal(stderr)) {
    std::string names;
    for (const Target& t : targets) {
      names += (names.empty() ? "" : ", ") +
               InterfaceName(t.device, static_cast<std::uint32_t>(t.channel));
    }
    std::fprintf(stderr, "dump: %s at %s%s; Ctrl-C stops\n", names.c_str(),
                 TimingText(setup.timing).c_str(), setup.listenOnly ? ", listen only" : "");
  }

  Dump dump(limit);
  std::vector<std::thread> threads;
  for (const Target& t : targets) {
    const Device* device = devices.at(t.device).get();
    threads.emplace_back([&dump, device, t] { dump.Receive(*device, t.channel); });
  }
  if (duration > 0) {
    SleepUnlessStopped(duration);
    RequestStop();
  }
  for (std::thread& thread : threads) thread.join();
  devices.clear();  // resets and closes
  if (IsTerminal(stderr)) {
    std::fprintf(stderr, "dump: %llu frames\n", static_cast<unsigned long long>(dump.Printed()));
  }
  return dump.Failed() ? 1 : 0;
}

}  // namespace korlin::tools
