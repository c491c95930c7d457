// SPDX-License-Identifier: MIT
// korlin-usbd's command line and configuration file.
#ifndef KORLIN_USBD_OPTIONS_H_
#define KORLIN_USBD_OPTIONS_H_

#include <string>
#include <vector>

#include "usbd/daemon.h"

namespace korlin::usbd {

inline constexpr const char* kDefaultConfig = "/etc/korlin/usbd.conf";
extern const char* const kUsage;

struct CommandLine {
  DaemonOptions daemon;
  bool verbose = false;
  bool help = false;
  bool version = false;
};

// Reads the arguments (without the program name), the configuration file
// (`--config`, else the default one when it exists) and the environment.
// False with every problem in `errors`, one line each.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* out,
                      std::vector<std::string>* errors);

// Why the daemon cannot give `group` its directories (it is neither root
// nor a member), or empty.
std::string GroupProblem(gid_t group, uid_t euid, gid_t egid,
                         const std::vector<gid_t>& supplementary);

// Runs the daemon over libusb until a termination signal; the exit status.
int RunUsbd(int argc, char** argv);

}  // namespace korlin::usbd

#endif  // KORLIN_USBD_OPTIONS_H_
