// korlinctl gen D.C: a load generator. Frames go out in VCI_Transmit calls
// of up to kBatch frames, as many as the rate makes due; a progress line on
// standard error while it runs, a summary on standard output at the end.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <vector>

#include "can_text.h"
#include "commands.h"
#include "device.h"
#include "frame_pattern.h"
#include "terminal.h"

namespace korlin::tools {
namespace {

constexpr std::uint64_t kBatch = 30;  // ten batches of three on the frame-out pipe

struct Counts {
  std::uint64_t sent = 0;  // handed to VCI_Transmit
  std::uint64_t accepted = 0;
  std::uint64_t failed = 0;
};

std::string ProgressText(const std::string& name, const Counts& c, double rate, double elapsed) {
  char text[200];
  std::snprintf(text, sizeof text,
                "%s: %" PRIu64 " sent, %" PRIu64 " accepted, %" PRIu64
                " failed, %.0f frames/s, %.1f s\n",
                name.c_str(), c.sent, c.accepted, c.failed, rate, elapsed);
  return text;
}

}  // namespace

int RunGen(const Arguments& args) {
  std::vector<OptionSpec> optionList = ChannelSetupOptions(/*listenOnly=*/false);
  for (const OptionSpec& option : SendModeOptions()) optionList.push_back(option);
  const std::vector<OptionSpec> own = {
      {"--rate", "N", "frames per second (default 100; 0: as fast as the adapter takes them)"},
      {"--count", "N", "stop after N frames (default: at Ctrl-C)"},
      {"--duration", "SECONDS", "stop after this time"},
      {"--id", "ID|inc|random", "identifier, hexadecimal (default 123)"},
      {"--extended", "", "29-bit identifiers (also for an --id of more than 3 digits)"},
      {"--length", "N|random", "data length 0 to 8 (default: 8, or that of --data)"},
      {"--data", "HEX|inc|random", "data bytes (default inc: the frame number)"},
  };
  optionList.insert(optionList.end(), own.begin(), own.end());
  Options options(optionList);
  options.Parse(args);
  if (PrintHelpIfAsked(options, "gen D.C [options]",
                       "Configures and starts channel C of device D and sends a stream of frames\n"
                       "at the given rate until --count frames went out, --duration ended, or\n"
                       "Ctrl-C. Shows progress on standard error (refreshed in place on a\n"
                       "terminal) and prints a summary of the frames sent, accepted by the\n"
                       "adapter and failed. Exit status 1 when any frame failed.")) {
    return 0;
  }
  ExpectPositionals(options, 1, 1, "D.C (device and channel)");
  const ChannelRef ref = ParseChannelRef(options.Positionals()[0], /*channelRequired=*/true);
  const ChannelSetup setup = ChannelSetupFrom(options);
  const std::uint8_t sendMode = SendModeFrom(options);
  const std::uint64_t rate = ParseUnsigned(options.Value("--rate", "100"), "--rate", 0, 10000000);
  const std::uint64_t limit =
      options.Has("--count") ? ParseUnsigned(options.Value("--count"), "--count", 1, UINT64_MAX)
                             : 0;
  const double duration =
      options.Has("--duration") ? ParseSeconds(options.Value("--duration"), "--duration") : 0;
  FramePattern pattern(options.Value("--id", "123"), options.Has("--extended"),
                       options.Value("--length"), options.Value("--data", "inc"));

  InstallStopHandler();
  Device device(ref.device);
  device.StartChannel(ref.channel, setup);
  const std::string name = InterfaceName(ref.device, static_cast<std::uint32_t>(ref.channel));
  const auto channel = static_cast<std::uint32_t>(ref.channel);

  const bool terminal = IsTerminal(stderr);
  const double progressEvery = terminal ? 0.25 : 1.0;
  LiveView progress(stderr);
  Counts counts;
  std::string lastFailure;
  std::vector<CanFrame> frames(kBatch);
  const double start = SteadySeconds();
  double lastProgress = start;
  std::uint64_t lastProgressSent = 0;
  for (;;) {
    const double now = SteadySeconds();
    const double elapsed = now - start;
    if (StopRequested() || (limit != 0 && counts.sent >= limit) ||
        (duration > 0 && elapsed >= duration)) {
      break;
    }
    if (now - lastProgress >= progressEvery) {
      progress.Show(ProgressText(name, counts,
                                 (counts.sent - lastProgressSent) / (now - lastProgress), elapsed));
      lastProgress = now;
      lastProgressSent = counts.sent;
    }
    std::uint64_t due = kBatch;
    if (rate != 0) {
      const auto target =
          static_cast<std::uint64_t>(std::floor(elapsed * static_cast<double>(rate))) + 1;
      if (target <= counts.sent) {
        const double next = start + static_cast<double>(counts.sent) / static_cast<double>(rate);
        SleepUnlessStopped(std::min(next - now, progressEvery));
        continue;
      }
      due = std::min(due, target - counts.sent);
    }
    if (limit != 0) due = std::min(due, limit - counts.sent);
    for (std::uint64_t i = 0; i < due; ++i) {
      frames[i] = pattern.Next();
      frames[i].sendMode = sendMode;
    }
    const auto n = static_cast<std::uint32_t>(due);
    const std::uint32_t accepted = VCI_Transmit(0, ref.device, channel, frames.data(), n);
    counts.sent += n;
    counts.accepted += accepted;
    counts.failed += n - std::min(accepted, n);
    if (accepted < n) {
      lastFailure = TransmitFailureText(device, ref.channel, accepted, n);
      if (accepted == 0) SleepUnlessStopped(0.01);  // a silent adapter: do not spin
    }
  }
  const double elapsed = SteadySeconds() - start;
  if (terminal)
    progress.Show(ProgressText(name, counts, counts.sent / std::max(elapsed, 1e-9), elapsed));

  std::printf("%s: %" PRIu64 " frames sent in %.2f s (%.0f frames/s): %" PRIu64
              " accepted, %" PRIu64 " failed\n",
              name.c_str(), counts.sent, elapsed, counts.sent / std::max(elapsed, 1e-9),
              counts.accepted, counts.failed);
  if (counts.failed != 0) {
    std::fprintf(stderr, "korlinctl gen: %s\n", lastFailure.c_str());
    return 1;
  }
  return 0;
}

}  // namespace korlin::tools
