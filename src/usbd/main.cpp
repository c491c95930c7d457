// SPDX-License-Identifier: MIT

#include "usbd/options.h"

// Passes the arguments on; RunUsbd's result is the exit status.
int main(int argc, char** argv) { return korlin::usbd::RunUsbd(argc, argv); }
