// korlinctl status D: a live view of both channels of one device: frames per
// second (received by this view; it takes the frames), bus load, controller
// state, error counters and the latest error. Refreshed in place on a
// terminal, one block per interval elsewhere.
#include <atomic>
#include <cstdio>
#include <thread>

#include "tools/can_text.h"
#include "tools/commands.h"
#include "tools/device.h"
#include "tools/report.h"
#include "tools/table.h"
#include "tools/terminal.h"

namespace korlin::tools {
namespace {

struct ChannelView {
  std::atomic<std::uint64_t> received{0};
  std::uint64_t shown = 0;  // received at the last view
  std::string lastError = "none";
};

void CountFrames(std::uint32_t device, std::uint32_t channel, ChannelView* view) {
  CanFrame frames[64];
  while (!StopRequested())
    view->received += VCI_Receive(kDeviceType, device, channel, frames, 64, 50);
}

}  // namespace

int RunStatus(const Arguments& args) {
  std::vector<OptionSpec> optionList = ChannelSetupOptions(/*listenOnly=*/true);
  optionList.push_back({"--interval", "SECONDS", "time between views (default 1)"});
  optionList.push_back({"--count", "N", "stop after N views (default: at Ctrl-C)"});
  const CommandLine line(
      args, optionList,
      OneDevice("status D [options]",
                "Configures and starts both channels of device D and shows, per channel,\n"
                "the frames received per second, the bus load, the controller state, the\n"
                "error counters and the latest error, refreshed every interval (in place\n"
                "on a terminal). This view takes the frames it counts."));
  if (line.HelpShown()) return 0;
  const Options& options = line.options();
  const std::uint32_t index = line.Device();
  const ChannelSetup setup = ChannelSetupFrom(options);
  const double interval = ParseSeconds(options.Value("--interval", "1"), "--interval");
  if (interval < 0.05) throw UsageError("--interval: at least 0.05 seconds");
  const std::uint64_t views =
      options.Has("--count") ? ParseUnsigned(options.Value("--count"), "--count", 1, UINT64_MAX)
                             : 0;

  InstallStopHandler();
  Device device(index);
  const BoardInfo info = device.ReadBoardInfo();
  for (int channel = 0; channel < static_cast<int>(kChannelCount); ++channel) {
    device.StartChannel(channel, setup);
  }
  ChannelView channels[kChannelCount];
  std::thread counters[kChannelCount];
  for (std::uint32_t ch = 0; ch < kChannelCount; ++ch) {
    counters[ch] = std::thread(CountFrames, index, ch, &channels[ch]);
  }

  const std::string heading = "korlin" + std::to_string(index) + "  " +
                              FieldText(info.hardwareType, sizeof info.hardwareType) + "  " +
                              FieldText(info.serialNumber, sizeof info.serialNumber) + "  " +
                              TimingText(setup.timing) + (setup.listenOnly ? "  listen only" : "");
  LiveView view(stdout);
  double last = SteadySeconds();
  for (std::uint64_t shown = 0; !StopRequested() && (views == 0 || shown < views); ++shown) {
    SleepUnlessStopped(interval);
    if (StopRequested()) break;
    const double now = SteadySeconds();
    Table table({"channel", "frames/s", "frames", "bus load", "state", "rx errors", "tx errors",
                 "latest error"});
    for (int channel = 0; channel < static_cast<int>(kChannelCount); ++channel) {
      ChannelView& c = channels[channel];
      CanFrame frame{};
      while (device.TakeStatusFrame(channel, &frame))
        c.lastError = StatusCodeName(frame.statusCode);
      const ErrorInfo error = device.ReadError(channel);
      if (error.code == KORLIN_ERR_COMMAND_FAILED) c.lastError = ErrorText(error);
      const std::uint64_t received = c.received.load();
      char rate[32];
      std::snprintf(rate, sizeof rate, "%.0f",
                    static_cast<double>(received - c.shown) / (now - last));
      c.shown = received;
      ChannelStatus status{};
      if (device.ReadStatus(channel, &status)) {
        table.AddRow({std::to_string(channel), rate, std::to_string(received),
                      std::to_string(status.busLoad) + " %", ControllerStateText(status),
                      std::to_string(status.rxErrorCounter), std::to_string(status.txErrorCounter),
                      c.lastError});
      } else {
        table.AddRow({std::to_string(channel), rate, std::to_string(received), "-",
                      "(not answered)", "-", "-", c.lastError});
      }
    }
    last = now;
    view.Show(heading + "\n" + table.Render() + (IsTerminal(stdout) ? "" : "\n"));
  }
  RequestStop();
  for (std::thread& t : counters) t.join();
  return 0;
}

}  // namespace korlin::tools
