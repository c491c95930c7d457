// SPDX-License-Identifier: MIT
// The korlin-sim daemon, callable from any program (korlinctl sim ...).
#ifndef KORLIN_SIM_POSIX_DAEMON_H_
#define KORLIN_SIM_POSIX_DAEMON_H_

namespace korlin::sim {

// argv[0] is the program name. `argv[1] == "ctl"` sends one control command
// to a running daemon instead. Returns the process exit status. The daemon
// runs until SIGINT or SIGTERM, which it blocks in the calling thread and
// takes with sigwait: call it before the program starts other threads, so
// that none of them is left to take the signal.
int RunDaemon(int argc, char** argv);

}  // namespace korlin::sim

#endif  // KORLIN_SIM_POSIX_DAEMON_H_
