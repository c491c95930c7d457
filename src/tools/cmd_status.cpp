// SPDX-License-Identifier: MIT
// korlinctl status D: a live view of both channels of one device: frames per
// second (received by this view; it takes the frames), bus load, controller
// state, error counters and the latest error. Refreshed in place on a
// terminal, one block per interval elsewhere.
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "tools/can_text.h"
#include "tools/commands.h"
#include "tools/device.h"
#include "tools/hub_link.h"
#include "tools/report.h"
#include "tools/table.h"
#include "tools/terminal.h"

namespace korlin::tools {
namespace {

// What one channel's counter thread and the display loop share. Only received is touched by both,
// hence the atomic; shown and lastError belong to the display loop and need no lock.
struct ChannelView {
  std::atomic<std::uint64_t> received{0};
  std::uint64_t shown = 0;  // received at the last view
  // Kept from view to view, so an error that occurred once stays visible until a newer one
  // replaces it.
  std::string lastError = "none";
};

void CountFrames(std::uint32_t device, std::uint32_t channel, ChannelView* view) {
  CanFrame frames[64];
  while (!StopRequested())
    view->received += VCI_Receive(kDeviceType, device, channel, frames, 64, 50);
}

// Through korlin-hub: the hub's counters of both channels (frames received
// and sent through it); the controller is the hub's to read.
int ShowHubStatus(const HubAddress& hub, std::uint32_t index, double interval,
                  std::uint64_t views) {
  std::unique_ptr<HubStatistics> channels[kChannelCount];
  std::string refused;
  for (std::uint32_t ch = 0; ch < kChannelCount; ++ch) {
    try {
      channels[ch] = std::make_unique<HubStatistics>(hub, index, static_cast<int>(ch));
    } catch (const DeviceError& e) {
      refused = e.what();
    }
  }
  if (!channels[0] && !channels[1]) throw DeviceError(refused);
  HubCounters last[kChannelCount];
  for (std::uint32_t ch = 0; ch < kChannelCount; ++ch) {
    if (channels[ch] && !channels[ch]->Read(&last[ch])) channels[ch].reset();
  }
  LiveView view(stdout);
  double lastTime = SteadySeconds();
  for (std::uint64_t shown = 0; !StopRequested() && (views == 0 || shown < views); ++shown) {
    SleepUnlessStopped(interval);
    if (StopRequested()) break;
    const double now = SteadySeconds();
    Table table({"channel", "frames/s", "frames", "sent", "bus load", "state"});
    for (std::uint32_t ch = 0; ch < kChannelCount; ++ch) {
      HubCounters c;
      if (!channels[ch] || !channels[ch]->Read(&c)) {
        channels[ch].reset();
        table.AddRow({std::to_string(ch), "-", "-", "-", "-", "not served by the hub"});
        continue;
      }
      char rate[32];
      std::snprintf(rate, sizeof rate, "%.0f",
                    static_cast<double>(c.rxFrames - last[ch].rxFrames) / (now - lastTime));
      last[ch] = c;
      table.AddRow({std::to_string(ch), rate, std::to_string(c.rxFrames),
                    std::to_string(c.txFrames), "-", "through korlin-hub"});
    }
    lastTime = now;
    view.Show("korlin" + std::to_string(index) + "  through korlin-hub at " + hub.host + ":" +
              std::to_string(hub.port) + "\n" + table.Render() + (IsTerminal(stdout) ? "" : "\n"));
  }
  return 0;
}

}  // namespace

int RunStatus(const Arguments& arguments) {
  Arguments args = arguments;
  const std::optional<HubAddress> hub = TakeHubOption(&args);
  std::vector<OptionSpec> optionList = ChannelSetupOptions(/*listenOnly=*/true);
  optionList.push_back({"--interval", "SECONDS", "time between views (default 1)"});
  optionList.push_back({"--count", "N", "stop after N views (default: at Ctrl-C)"});
  optionList.push_back(HubOptionSpec());
  const CommandLine line(
      args, optionList,
      OneDevice("status D [options]",
                "Configures and starts both channels of device D and shows, per channel,\n"
                "the frames received per second, the bus load, the controller state, the\n"
                "error counters and the latest error, refreshed every interval (in place\n"
                "on a terminal). This view takes the frames it counts. --hub shows\n"
                "korlin-hub's counters of the two channels instead."));
  if (line.HelpShown()) return 0;
  const Options& options = line.options();
  const std::uint32_t index = line.Device();
  if (hub) RefuseChannelSetup(options);
  const ChannelSetup setup = ChannelSetupFrom(options);
  const double interval = ParseSeconds(options.Value("--interval", "1"), "--interval");
  if (interval < 0.05) throw UsageError("--interval: at least 0.05 seconds");
  const std::uint64_t views =
      options.Has("--count") ? ParseUnsigned(options.Value("--count"), "--count", 1, UINT64_MAX)
                             : 0;

  InstallStopHandler();
  if (hub) return ShowHubStatus(*hub, index, interval, views);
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
