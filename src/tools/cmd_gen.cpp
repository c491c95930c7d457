// SPDX-License-Identifier: MIT
// korlinctl gen D.C: a load generator, with cangen's options beside the long
// ones. Frames go out in VCI_Transmit calls of up to kBatch frames, as many
// as the rate makes due (in bursts of -c frames); a progress line on
// standard error while it runs, with -v each frame on standard output as
// cangen prints it, and a summary with the controller's state and error
// counters on standard output at the end. Frames the adapter does not take
// count as failed, or with -p are sent again until it takes them.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tools/can_text.h"
#include "tools/channel_link.h"
#include "tools/commands.h"
#include "tools/device.h"
#include "tools/dump_format.h"
#include "tools/frame_pattern.h"
#include "tools/hub_link.h"
#include "tools/report.h"
#include "tools/terminal.h"

namespace korlin::tools {
namespace {

// Sends a stream of generated frames on one channel at a set rate and reports how it went. RunGen
// turns the options into settings, starts the channel and hands both to a Generator, whose Run
// must come before Report. Run loops in a single thread: Due works out from the elapsed time how
// many frames are owed, or sleeps, and Send builds and transmits them. The running counts feed the
// pacing, the limits, the progress line and the summary. About once a second the controller is
// checked, and the worst state seen decides the exit status together with failed frames.
constexpr std::uint64_t kBatch = 30;  // ten batches of three on the frame-out pipe
constexpr double kStatusEvery = 1.0;  // seconds between reads of the controller state

struct GenSettings {
  ChannelRef ref;
  ChannelSetup setup;
  std::uint8_t sendMode = 0;
  double rate = 100;        // frames per second; 0: as fast as the adapter takes them
  std::uint64_t burst = 1;  // frames that go out together at the rate's times
  std::uint64_t limit = 0;  // frames; 0: no limit
  double duration = 0;      // seconds; 0: no limit
  double retryAfter = 0;    // -p: seconds before frames not taken go again; 0: they failed
  std::size_t verbose = 0;  // -v: 1 each frame as cansend writes it, 2 as candump, 3 with ASCII
  PatternSpec pattern;
};

struct Counts {
  std::uint64_t sent = 0;  // made and handed to VCI_Transmit (once, whatever -p retries)
  std::uint64_t accepted = 0;
  std::uint64_t failed = 0;
};

// The worst the channel's controller was in during the run.
enum class Health { kActive, kPassive, kBusOff };

std::vector<OptionSpec> GenOptions() {
  std::vector<OptionSpec> list = ChannelSetupOptions(/*listenOnly=*/false);
  for (const OptionSpec& option : SendModeOptions()) list.push_back(option);
  const std::vector<OptionSpec> own = {
      {"--rate", "N", "frames per second (default 100; 0: as fast as the adapter takes them)"},
      {"--gap", "MS", "milliseconds between frames (bursts) instead of a rate (0: as fast)", "-g"},
      {"--burst", "N", "frames sent together each time (default 1)", "-c"},
      {"--count", "N", "stop after N frames (default: at Ctrl-C)", "-n"},
      {"--duration", "TIME", "stop after this time (seconds, or 500ms, 2min)"},
      {"--id", "ID|i|r", "identifier in hex (default 123), inc(rementing) or random", "-I"},
      {"--extended", "", "29-bit identifiers (also for an --id of more than 3 digits)", "-e"},
      {"--length", "N|i|r", "data length 0 to 8 (default: 8, or that of --data), inc, random",
       "-L"},
      {"--data", "HEX|i|r", "data bytes (default inc: the frame number), or random", "-D"},
      {"--remote", "", "remote frames", "-R"},
      {"--mixed", "", "standard and extended, data and remote frames mixed at random", "-m"},
      {"--poll", "MS", "frames the adapter did not take go again after MS milliseconds,", "-p"},
      {"", "", "  until it takes them (without: they count as failed)"},
      {"--verbose", "", "each frame on standard output (-v -v: as candump, -v -v -v: with ASCII)",
       "-v"},
      {"--no-loopback", "", "as cangen -x: the channel does not receive its own frames (the", "-x"},
      {"", "", "  default; not with --self-reception)"},
  };
  list.insert(list.end(), own.begin(), own.end());
  return list;
}

GenSettings GenSettingsFrom(const Options& options) {
  GenSettings s;
  s.ref = ParseChannelRef(options.Positionals()[0], /*channelRequired=*/true);
  s.setup = ChannelSetupFrom(options);
  s.sendMode = SendModeFrom(options);
  if (options.Has("--gap")) {
    if (options.Has("--rate")) throw UsageError("--gap: give either --rate or --gap");
    const std::string text = options.Value("--gap");
    if (text.find_first_not_of("0123456789.") != std::string::npos) {
      throw UsageError("--gap: '" + text + "' is not a number of milliseconds");
    }
    const double gap = ParseSeconds(text, "--gap");  // the number, in milliseconds here
    s.burst = ParseUnsigned(options.Value("--burst", "1"), "--burst", 1, 1000000);
    s.rate = gap == 0 ? 0 : static_cast<double>(s.burst) * 1000 / gap;
  } else {
    s.rate =
        static_cast<double>(ParseUnsigned(options.Value("--rate", "100"), "--rate", 0, 10000000));
    s.burst = ParseUnsigned(options.Value("--burst", "1"), "--burst", 1, 1000000);
  }
  if (options.Has("--poll")) {
    s.retryAfter =
        static_cast<double>(ParseUnsigned(options.Value("--poll"), "--poll", 1, 60000)) / 1000;
  }
  s.verbose = options.Count("--verbose");
  if (options.Has("--no-loopback") && options.Has("--self-reception")) {
    throw UsageError("--no-loopback: not with --self-reception");
  }
  if (options.Has("--count")) {
    s.limit = ParseUnsigned(options.Value("--count"), "--count", 1, UINT64_MAX);
  }
  if (options.Has("--duration"))
    s.duration = ParseSeconds(options.Value("--duration"), "--duration");
  s.pattern.id = options.Value("--id", "123");
  s.pattern.extended = options.Has("--extended");
  s.pattern.length = options.Value("--length");
  s.pattern.data = options.Value("--data", "inc");
  s.pattern.remote = options.Has("--remote");
  s.pattern.mixed = options.Has("--mixed");
  return s;
}

// The caller chooses the rate shown: that since the last progress line during the run, the mean of
// the whole run at the end.
std::string ProgressText(const std::string& name, const Counts& c, double rate, double elapsed) {
  char text[200];
  std::snprintf(text, sizeof text,
                "%s: %" PRIu64 " sent, %" PRIu64 " accepted, %" PRIu64
                " failed, %.0f frames/s, %.1f s\n",
                name.c_str(), c.sent, c.accepted, c.failed, rate, elapsed);
  return text;
}

class Generator {
 public:
  Generator(const GenSettings& settings, ChannelLink& link)
      : s_(settings),
        link_(link),
        device_(link.Adapter()),
        channel_(static_cast<std::uint32_t>(settings.ref.channel)),
        name_(InterfaceName(settings.ref.device, channel_)),
        pattern_(settings.pattern) {}

  void Run() {
    const bool terminal = IsTerminal(stderr);
    const double progressEvery = terminal ? 0.25 : 1.0;
    LiveView progress(stderr);
    start_ = SteadySeconds();
    double lastProgress = start_;
    double lastStatus = start_;
    std::uint64_t lastProgressSent = 0;
    while (!Finished()) {
      const double now = SteadySeconds();
      if (now - lastProgress >= progressEvery) {
        progress.Show(ProgressText(name_, counts_,
                                   (counts_.sent - lastProgressSent) / (now - lastProgress),
                                   now - start_));
        lastProgress = now;
        lastProgressSent = counts_.sent;
      }
      if (now - lastStatus >= kStatusEvery) {
        WatchController();
        lastStatus = now;
      }
      if (!pending_.empty()) {
        Transmit();
      } else if (const std::uint64_t due = Due(now, progressEvery); due != 0) {
        Make(due);
        Transmit();
      }
    }
    // Frames still waiting for the adapter when the run ended.
    counts_.failed += pending_.size();
    elapsed_ = SteadySeconds() - start_;
    WatchController();
    if (terminal) {
      progress.Show(
          ProgressText(name_, counts_, counts_.sent / std::max(elapsed_, 1e-9), elapsed_));
    }
  }

  // The summary on standard output; the exit status.
  int Report() const {
    std::printf("%s: %" PRIu64 " frames sent in %.2f s (%.0f frames/s): %" PRIu64
                " accepted, %" PRIu64 " failed\n",
                name_.c_str(), counts_.sent, elapsed_, counts_.sent / std::max(elapsed_, 1e-9),
                counts_.accepted, counts_.failed);
    if (device_ == nullptr) {
      std::printf("%s: controller not read through korlin-hub\n", name_.c_str());
    } else {
      std::printf("%s: controller %s, %u rx errors, %u tx errors, bus load %u %%\n", name_.c_str(),
                  haveStatus_ ? ControllerStateText(status_).c_str() : "not answering",
                  static_cast<unsigned>(status_.rxErrorCounter),
                  static_cast<unsigned>(status_.txErrorCounter),
                  static_cast<unsigned>(status_.busLoad));
    }
    int exitStatus = 0;
    if (counts_.failed != 0) {
      std::fprintf(stderr, "korlinctl gen: %s\n", lastFailure_.c_str());
      exitStatus = 1;
    }
    if (worst_ != Health::kActive) {
      std::fprintf(stderr, "korlinctl gen: %s went %s during the run (no one acknowledged?)\n",
                   name_.c_str(), worst_ == Health::kBusOff ? "bus off" : "error passive");
      exitStatus = 1;
    }
    return exitStatus;
  }

 private:
  bool Finished() const {
    return StopRequested() || (s_.limit != 0 && counts_.sent >= s_.limit && pending_.empty()) ||
           (s_.duration > 0 && SteadySeconds() - start_ >= s_.duration);
  }

  // Frames due now (at most one batch); 0 after sleeping until the next is
  // due. The rate's times are those of whole bursts.
  std::uint64_t Due(double now, double longestSleep) const {
    std::uint64_t due = kBatch;
    if (s_.rate != 0) {
      const double bursts = s_.rate / static_cast<double>(s_.burst);  // per second
      const auto target =
          (static_cast<std::uint64_t>(std::floor((now - start_) * bursts)) + 1) * s_.burst;
      if (target <= counts_.sent) {
        const double next = start_ + static_cast<double>(counts_.sent / s_.burst) / bursts;
        SleepUnlessStopped(std::min(next - now, longestSleep));
        return 0;
      }
      due = std::min(due, target - counts_.sent);
    }
    if (s_.limit != 0) due = std::min(due, s_.limit - counts_.sent);
    return due;
  }

  // The next `due` frames of the pattern, printed as cangen -v prints them.
  void Make(std::uint64_t due) {
    for (std::uint64_t i = 0; i < due; ++i) {
      CanFrame frame = pattern_.Next();
      frame.sendMode = s_.sendMode;
      pending_.push_back(frame);
      if (s_.verbose == 0) continue;
      const SocketCanFrame shown = SocketCanFrameOf(frame);
      std::printf("  %s  %s\n", name_.c_str(),
                  s_.verbose == 1 ? LogFrameText(shown, /*dots=*/true).c_str()
                                  : ScreenFrameText(shown, false, s_.verbose > 2).c_str());
    }
    counts_.sent += due;
  }

  // Hands the pending frames to the adapter. What it does not take fails,
  // or with -p waits its time and goes again.
  void Transmit() {
    const auto n = static_cast<std::uint32_t>(pending_.size());
    std::string why;
    const std::uint32_t accepted = std::min(n, link_.Transmit(pending_.data(), n, &why));
    counts_.accepted += accepted;
    pending_.erase(pending_.begin(), pending_.begin() + accepted);
    if (pending_.empty()) return;
    lastFailure_ = why;
    if (s_.retryAfter > 0) {
      SleepUnlessStopped(s_.retryAfter);
      return;
    }
    counts_.failed += pending_.size();
    pending_.clear();
    if (accepted == 0) SleepUnlessStopped(0.01);  // a silent adapter: do not spin
  }

  // Status frames tell of error passive as it happens; the registers tell
  // the state now, bus-off included.
  // Through korlin-hub there is no controller to read.
  void WatchController() {
    if (device_ == nullptr) return;
    CanFrame frame{};
    while (device_->TakeStatusFrame(s_.ref.channel, &frame)) {
      if (frame.statusCode == KORLIN_STATUS_ERROR_PASSIVE) Worsen(Health::kPassive);
    }
    haveStatus_ = device_->ReadStatus(s_.ref.channel, &status_);
    if (!haveStatus_) return;
    const std::string state = ControllerStateText(status_);
    if (state == "bus off") Worsen(Health::kBusOff);
    if (state == "error passive") Worsen(Health::kPassive);
  }

  // Relies on Health being declared from mildest to worst; max then never lets the state improve.
  void Worsen(Health health) { worst_ = std::max(worst_, health); }

  const GenSettings& s_;
  ChannelLink& link_;
  const Device* const device_;  // null through korlin-hub
  const std::uint32_t channel_;
  const std::string name_;
  FramePattern pattern_;
  std::vector<CanFrame> pending_;  // made, not yet taken by the adapter
  Counts counts_;
  std::string lastFailure_;
  double start_ = 0;
  double elapsed_ = 0;
  Health worst_ = Health::kActive;
  ChannelStatus status_{};
  bool haveStatus_ = false;
};

}  // namespace

int RunGen(const Arguments& arguments) {
  Arguments args = arguments;
  const std::optional<HubAddress> hub = TakeHubOption(&args);
  std::vector<OptionSpec> optionList = GenOptions();
  optionList.push_back(HubOptionSpec());
  const CommandLine line(
      args, optionList,
      {"gen D.C [options]",
       "Configures and starts channel C of device D and sends a stream of frames\n"
       "at the given rate until --count frames went out, --duration ended, or\n"
       "Ctrl-C. Shows progress on standard error (refreshed in place on a\n"
       "terminal) and prints a summary of the frames sent, accepted by the\n"
       "adapter and failed, and the controller's state, error counters and bus load.\n"
       "Exit status 1 when any frame failed or the channel went error passive\n"
       "or bus off (frames nobody acknowledged). cangen's one-letter options\n"
       "are taken too: -g -c -I -L -D -n -R -e -m -p -v -x. --hub sends through\n"
       "korlin-hub (which reports no controller state).",
       1, 1, "D.C (device and channel)"});
  if (line.HelpShown()) return 0;
  if (hub) {
    RefuseChannelSetup(line.options());
    RefuseSendModeThroughHub(line.options());
  }
  const GenSettings settings = GenSettingsFrom(line.options());
  static_cast<void>(FramePattern(settings.pattern));  // a bad pattern: before the device opens

  InstallStopHandler();
  std::unique_ptr<Device> device;
  const std::unique_ptr<ChannelLink> link =
      OpenChannelLink(hub, settings.ref, settings.setup, &device);
  Generator generator(settings, *link);
  generator.Run();
  return generator.Report();
}

}  // namespace korlin::tools
