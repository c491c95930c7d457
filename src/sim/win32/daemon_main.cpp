// SPDX-License-Identifier: MIT
// korlin-sim on Windows: publishes virtual adapters as device interfaces of
// the adapter driver's class, each served by this process over named pipes
// (NamedPipeHostLink), with every channel on one virtual bus, until Ctrl-C.
// Programs find them through KORLIN.dll as they find real adapters.
//
//   korlin-sim [--adapters N]     (1 to 32, default 2)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "korlin_version.h"
#include "sim/simulator.h"

namespace {

HANDLE stopEvent = nullptr;

BOOL WINAPI OnConsoleControl(DWORD /*event*/) {
  ::SetEvent(stopEvent);
  return TRUE;
}

int Usage(const char* problem) {
  std::fprintf(stderr, "korlin-sim: %s (korlin-sim --help tells the options)\n", problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned adapters = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: korlin-sim [--adapters N]\n"
          "\n"
          "Publishes N virtual adapters (1 to 32, default 2) as device interfaces\n"
          "that KORLIN.dll finds as it finds real adapters, every channel on one\n"
          "virtual CAN bus, and serves them until Ctrl-C. Prints one line per\n"
          "adapter: its interface path.\n");
      return 0;
    }
    if (arg == "--version") {
      std::printf("korlin-sim %s\n", KORLIN_VERSION);
      return 0;
    }
    if (arg != "--adapters") return Usage(("unknown option '" + arg + "'").c_str());
    if (++i == argc) return Usage("--adapters needs a count");
    char* end = nullptr;
    const unsigned long count = std::strtoul(argv[i], &end, 10);
    if (*argv[i] == '\0' || *end != '\0' || count < 1 || count > 32) {
      return Usage(("--adapters '" + std::string(argv[i]) + "': a count from 1 to 32").c_str());
    }
    adapters = static_cast<unsigned>(count);
  }

  stopEvent = ::CreateEventA(/*attributes=*/nullptr, /*manualReset=*/TRUE,
                             /*initialState=*/FALSE, /*name=*/nullptr);
  if (stopEvent == nullptr || !::SetConsoleCtrlHandler(&OnConsoleControl, TRUE)) {
    std::fprintf(stderr, "korlin-sim: cannot wait for Ctrl-C (error %lu)\n", ::GetLastError());
    return 1;
  }
  korlin::sim::SimulatorOptions options;
  options.crossProcessBuses = false;  // named-pipe buses join adapters of this process
  const auto simulator = korlin::sim::Simulator::Private(options);
  if (!simulator) {
    std::fprintf(stderr, "korlin-sim: the virtual adapters cannot be published\n");
    return 1;
  }
  for (unsigned i = 0; i < adapters; ++i) {
    char name[8], serial[16];
    std::snprintf(name, sizeof name, "sim%02u", i);
    std::snprintf(serial, sizeof serial, "SIM%09u", i);
    korlin::sim::AdapterOptions adapter;
    adapter.name = name;
    adapter.serialNumber = serial;
    adapter.recordLimit = 0;  // it runs for long; nothing reads the record
    std::string error;
    korlin::sim::Adapter* published = simulator->AddAdapter(adapter, &error);
    if (published == nullptr) {
      std::fprintf(stderr, "korlin-sim: %s\n", error.c_str());
      return 1;
    }
    simulator->Join("can0", *published, 0);
    simulator->Join("can0", *published, 1);
    std::printf("%s\n", simulator->PathOf(*published).c_str());
  }
  std::fflush(stdout);
  ::WaitForSingleObject(stopEvent, INFINITE);
  return 0;
}
