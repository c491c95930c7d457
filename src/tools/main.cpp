// SPDX-License-Identifier: MIT
// korlinctl: the command-line tool over the Korlin library's public functions.
#include <cstdio>
#include <exception>
#include <string>

#include "korlin_version.h"
#include "tools/commands.h"
#include "tools/device.h"

namespace korlin::tools {
namespace {

// Dispatches korlinctl's command line to its subcommands. A table ties each name to its help line
// and function; main looks up the first argument there and passes the rest on. The command's
// return value becomes the exit status, while exceptions are printed to stderr under the command's
// name and turned into status 1 or 2.
struct Command {
  const char* name;
  const char* synopsis;
  int (*run)(const Arguments&);
};

// Drives both lookup and usage text, so an entry added here is at once callable and listed, in
// this order.
constexpr Command kCommands[] = {
    {"list", "list             the adapters found", RunList},
    {"info", "info D           board information, channel status and errors of device D", RunInfo},
    {"dump", "dump D[.C]...    print received frames in the candump log format", RunDump},
    {"send", "send D.C ID#DATA...  send frames", RunSend},
    {"gen", "gen D.C          generate load: a stream of frames at a rate", RunGen},
    {"status", "status D         live view of frames per second, bus load and errors", RunStatus},
#ifndef _WIN32  // the device directory's monitor and the virtual adapter's daemon are POSIX's
    {"monitor", "monitor D        frames both ways of an adapter another program has open",
     RunMonitor},
    {"sim", "sim [OPTIONS]    run the virtual adapter daemon (korlin-sim)", RunSim},
#endif
    {"demo", "demo             two built-in virtual adapters on one bus, driven end to end",
     RunDemo},
};

// The caller picks the stream: stdout for help that was asked for, stderr when the command is
// missing.
void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: korlinctl COMMAND [ARGUMENTS]\n"
      "\n"
      "Drives USB-to-CAN adapters through the Korlin library. D is a device\n"
      "index (0 to 31), C a channel (0 or 1). Commands:\n\n",
      out);
  for (const Command& c : kCommands) std::fprintf(out, "  %s\n", c.synopsis);
  std::fputs(
      "\n"
      "`korlinctl COMMAND --help` describes each, `korlinctl --version` prints\n"
      "the version. Exit status: 0 done, 1 a device could not be opened or\n"
      "failed, 2 wrong arguments.\n",
      out);
}

}  // namespace
}  // namespace korlin::tools

int main(int argc, char** argv) {
  using namespace korlin::tools;
  // Must come before argv[1] is read as the command name.
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    PrintUsage(stdout);
    return 0;
  }
  if (name == "--version") {
    std::printf("korlinctl %s\n", KORLIN_VERSION);
    return 0;
  }
  for (const Command& command : kCommands) {
    if (name != command.name) continue;
    // Skips the program and command names: `send 0.1 123#11` leaves 0.1 and 123#11.
    const Arguments args(argv + 2, argv + argc);
    try {
      return command.run(args);
    } catch (const UsageError& e) {
      std::fprintf(stderr, "korlinctl %s: %s\n", command.name, e.what());
      return 2;
    } catch (const DeviceError& e) {
      std::fprintf(stderr, "korlinctl %s: %s\n", command.name, e.what());
      return 1;
    } catch (const std::exception& e) {
      // This general handler has to stay last, as handlers are tried in order and it could
      // otherwise catch a more specific exception.
      std::fprintf(stderr, "korlinctl %s: %s\n", command.name, e.what());
      return 1;
    }
  }
  std::fprintf(stderr, "korlinctl: '%s' is not a command (korlinctl --help lists them)\n",
               name.c_str());
  return 2;
}
