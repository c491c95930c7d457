// SPDX-License-Identifier: MIT

#include "sim/posix/daemon.h"

// Hands the command line to RunDaemon and returns its status.
int main(int argc, char** argv) { return korlin::sim::RunDaemon(argc, argv); }
