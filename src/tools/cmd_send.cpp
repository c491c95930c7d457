// SPDX-License-Identifier: MIT
// korlinctl send D.C ID#DATA...: configures and starts one channel, sends the
// frames in one VCI_Transmit call, resets the channel and closes.
#include <cstdio>

#include "tools/can_text.h"
#include "tools/channel_link.h"
#include "tools/commands.h"
#include "tools/device.h"
#include "tools/hub_link.h"
#include "tools/report.h"

namespace korlin::tools {

std::vector<OptionSpec> SendModeOptions() {
  return {
      {"--single-shot", "", "no retransmission when a frame is not acknowledged"},
      {"--self-reception", "", "the sending channel receives its own frames too"},
  };
}

// Combines the options as bits: 1 for --single-shot, 2 for --self-reception, so both give 3 and
// neither gives 0.
std::uint8_t SendModeFrom(const Options& options) {
  return static_cast<std::uint8_t>((options.Has("--single-shot") ? 1 : 0) |
                                   (options.Has("--self-reception") ? 2 : 0));
}

// Meant for use after a short VCI_Transmit while the device is still open, since it reads the
// channel's error record. A failed command with nothing sent is worded as a time-out. Any other
// case gives the counts, for example 3 of 10, and adds the error text only when the code is not 0.
std::string TransmitFailureText(const Device& device, int channel, std::uint32_t sent,
                                std::uint32_t count) {
  const std::string name = InterfaceName(device.Index(), static_cast<std::uint32_t>(channel));
  const ErrorInfo error = device.ReadError(channel);
  if (sent == 0 && error.code == KORLIN_ERR_COMMAND_FAILED) {
    return name + ": no frame sent: the adapter did not take them in time";
  }
  return name + ": " + std::to_string(sent) + " of " + std::to_string(count) +
         " frames sent; the adapter took no more" +
         (error.code != 0 ? " (" + ErrorText(error) + ")" : "");
}

void RefuseSendModeThroughHub(const Options& options) {
  for (const char* name : {"--single-shot", "--self-reception"}) {
    if (options.Has(name)) {
      throw UsageError(std::string(name) + ": korlin-hub sends as it is configured; leave it " +
                       "out with --hub");
    }
  }
}

int RunSend(const Arguments& arguments) {
  Arguments args = arguments;
  const std::optional<HubAddress> hub = TakeHubOption(&args);
  std::vector<OptionSpec> optionList = ChannelSetupOptions(/*listenOnly=*/false);
  for (const OptionSpec& option : SendModeOptions()) optionList.push_back(option);
  optionList.push_back(HubOptionSpec());
  const CommandLine line(
      args, optionList,
      {"send D.C ID#DATA... [options]",
       "Configures and starts channel C of device D and sends the frames, given\n"
       "as cansend writes them: 123#DEADBEEF (standard), 1FFFFFFF#11.22 (8 digits:\n"
       "extended), 123#R or 123#R4 (remote, with its length). Exit status 1 when\n"
       "the adapter did not take every frame. --hub sends through korlin-hub.",
       2, 1 + 4096, "ID#DATA (a frame)"});
  if (line.HelpShown()) return 0;
  const Options& options = line.options();
  const ChannelRef ref = ParseChannelRef(options.Positionals()[0], /*channelRequired=*/true);
  if (hub) {
    RefuseChannelSetup(options);
    RefuseSendModeThroughHub(options);
  }
  const ChannelSetup setup = ChannelSetupFrom(options);
  const std::uint8_t sendMode = SendModeFrom(options);
  std::vector<CanFrame> frames;
  for (std::size_t i = 1; i < options.Positionals().size(); ++i) {
    frames.push_back(ParseFrameText(options.Positionals()[i], "frame"));
    frames.back().sendMode = sendMode;
  }

  std::unique_ptr<Device> device;
  const std::unique_ptr<ChannelLink> link = OpenChannelLink(hub, ref, setup, &device);
  const auto count = static_cast<std::uint32_t>(frames.size());
  std::string why;
  const std::uint32_t sent = link->Transmit(frames.data(), count, &why);
  if (sent != count) throw DeviceError(why);
  std::printf("%s: %u frame%s sent\n", link->Name().c_str(), static_cast<unsigned>(sent),
              sent == 1 ? "" : "s");
  return 0;
}

}  // namespace korlin::tools
