// SPDX-License-Identifier: MIT
// korlinctl info D: board information, both channels' controller status and
// the latest errors of one device.
#include <cstdio>

#include "tools/commands.h"
#include "tools/device.h"
#include "tools/published_adapters.h"
#include "tools/report.h"
#include "tools/table.h"

namespace korlin::tools {

// Builds one row per channel from Device::ReadStatus. A channel whose query fails gets a two-cell
// row and the loop goes on, so one silent channel does not hide the registers of the other.
std::string ChannelStatusTable(const Device& device) {
  Table table({"channel", "state", "mode", "status", "alc", "ecc", "ewl", "rx errors", "tx errors",
               "bus load"});
  for (int channel = 0; channel < static_cast<int>(kChannelCount); ++channel) {
    ChannelStatus status{};
    if (!device.ReadStatus(channel, &status)) {
      table.AddRow({std::to_string(channel), "(not answered)"});
      continue;
    }
    table.AddRow({std::to_string(channel), ControllerStateText(status), ModeText(status.mode),
                  Hex2(status.status), Hex2(status.arbitrationLost), Hex2(status.errorCode),
                  std::to_string(status.errorWarningLimit), std::to_string(status.rxErrorCounter),
                  std::to_string(status.txErrorCounter), std::to_string(status.busLoad) + " %"});
  }
  return table.Render();
}

int RunInfo(const Arguments& args) {
  const CommandLine line(
      args, {},
      OneDevice("info D",
                "Opens device D and shows its board information, the controller status\n"
                "of both channels (state, mode, the status, arbitration lost, error code\n"
                "and warning limit registers, error counters, bus load) and the latest\n"
                "errors and status frames the adapter reported."));
  if (line.HelpShown()) return 0;
  const std::uint32_t index = line.Device();

  Device device(index);
  const BoardInfo info = device.ReadBoardInfo();
  const PublishedAdapters published = ListPublishedAdapters();
  std::printf("device %u", static_cast<unsigned>(index));
  if (index < published.paths.size()) std::printf(": %s", published.paths[index].c_str());
  std::printf("\n%s\n", BoardInfoText(info, "  ").c_str());
  std::printf("%s\n", ChannelStatusTable(device).c_str());

  std::printf("latest errors\n");
  std::printf("  device     %s\n", ErrorText(device.ReadError(-1)).c_str());
  for (int channel = 0; channel < static_cast<int>(kChannelCount); ++channel) {
    std::printf("  channel %d  %s\n", channel, ErrorText(device.ReadError(channel)).c_str());
  }
  bool any = false;
  for (int channel = 0; channel < static_cast<int>(kChannelCount); ++channel) {
    CanFrame frame{};
    while (device.TakeStatusFrame(channel, &frame)) {
      if (!any) std::printf("status frames\n");
      any = true;
      std::printf("  channel %d  %s\n", channel, StatusFrameText(frame).c_str());
    }
  }
  return 0;
}

}  // namespace korlin::tools
