// SPDX-License-Identifier: MIT
// The command line of korlin-sim, parsed and checked in full before the
// daemon makes anything: the daemon's options, and those of `korlin-sim ctl`.
// A wrong argument gives one line that names it.
#ifndef KORLIN_SIM_POSIX_DAEMON_OPTIONS_H_
#define KORLIN_SIM_POSIX_DAEMON_OPTIONS_H_

#include <string>
#include <vector>

namespace korlin::sim {

inline constexpr unsigned kMostDaemonAdapters = 32;

struct BusChannel {
  unsigned adapter = 0;
  int channel = 0;
};

// --bus NAME[:LIST]: the channels it joins; none listed, every channel.
struct BusOption {
  std::string name;
  std::vector<BusChannel> channels;
};

struct DaemonOptions {
  std::string dir;  // empty: KORLIN_DEVICE_DIR, else the default root
  std::string prefix = "sim";
  unsigned adapters = 1;
  std::vector<BusOption> buses;  // empty (and not noBus): every channel on can0
  bool noBus = false;
  unsigned firmware = 0x0102;
  std::string hardwareType = "KORLIN-SIM";
  bool pacing = false;
  bool localBuses = false;
};

enum class DaemonRequest { kServe, kHelp, kVersion };

// argv[1] onwards. False with *error ("--adapters: '0' is not a number from
// 1 to 32") for a wrong argument.
bool ParseDaemonOptions(int argc, char** argv, DaemonOptions* options, DaemonRequest* request,
                        std::string* error);

struct ControlOptions {
  std::string dir;
  std::string prefix = "sim";
  std::string command;  // the words after the options, joined by blanks
};

// argv[2] onwards (after "ctl"). False with *error when a value or the
// command is missing.
bool ParseControlOptions(int argc, char** argv, ControlOptions* options, std::string* error);

}  // namespace korlin::sim

#endif  // KORLIN_SIM_POSIX_DAEMON_OPTIONS_H_
