// SPDX-License-Identifier: MIT
// The subcommands of korlinctl. Each takes the arguments after its name and
// returns the exit status: 0 done, 1 a device or command failed (DeviceError),
// 2 wrong arguments (UsageError). Both exceptions may leave a subcommand;
// main turns them into one line on standard error.
#ifndef KORLIN_TOOLS_COMMANDS_H_
#define KORLIN_TOOLS_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/args.h"
#include "tools/command_line.h"

namespace korlin::tools {

int RunList(const Arguments& args);
int RunInfo(const Arguments& args);
int RunDump(const Arguments& args);
int RunMonitor(const Arguments& args);
int RunSend(const Arguments& args);
int RunGen(const Arguments& args);
int RunStatus(const Arguments& args);
int RunSim(const Arguments& args);
int RunDemo(const Arguments& args);

// The table of `korlinctl list`: every device index that opens (found
// counts them), or a line saying none was found.
std::string AdapterTable(std::size_t* found);

class Device;
// --single-shot and --self-reception of send and gen, and the send mode
// they give.
std::vector<OptionSpec> SendModeOptions();
std::uint8_t SendModeFrom(const Options& options);
// Through korlin-hub they are the hub's: UsageError for either.
void RefuseSendModeThroughHub(const Options& options);
// Why VCI_Transmit sent `sent` of `count` frames, in words.
std::string TransmitFailureText(const Device& device, int channel, std::uint32_t sent,
                                std::uint32_t count);

// The controller status of both channels as a table (korlinctl info).
std::string ChannelStatusTable(const Device& device);

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_COMMANDS_H_
