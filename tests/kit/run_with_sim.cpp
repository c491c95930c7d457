// SPDX-License-Identifier: MIT
// Runs a program against two virtual adapters that this process serves over
// named pipes, joined by one bus on channel 0 of each (as korlin-sim
// --adapters 2 serves them on POSIX), and ends with the program's exit
// status: the Windows kit's test runs the kit's programs with it.
//
//   run_with_sim.exe PROGRAM [ARGUMENT...]
#include <windows.h>

#include <cstdio>
#include <string>

#include "sim/simulator.h"

namespace {

// The command line of argv[1..], each argument quoted.
std::string CommandLine(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += '"' + std::string(argv[i]) + '"';
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: run_with_sim PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  const auto simulator = korlin::sim::Simulator::Private();
  korlin::sim::Adapter* adapters[2] = {};
  for (korlin::sim::Adapter*& adapter : adapters) {
    std::string error;
    adapter = simulator ? simulator->AddAdapter({}, &error) : nullptr;
    if (adapter == nullptr) {
      std::fprintf(stderr, "run_with_sim: no virtual adapter: %s\n", error.c_str());
      return 2;
    }
    simulator->Join("can0", *adapter, 0);
  }

  std::string line = CommandLine(argc, argv);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(/*application=*/nullptr, line.data(), /*processAttributes=*/nullptr,
                      /*threadAttributes=*/nullptr, /*inheritHandles=*/TRUE, /*flags=*/0,
                      /*environment=*/nullptr, /*directory=*/nullptr, &startup, &process)) {
    std::fprintf(stderr, "run_with_sim: cannot start %s (error %lu)\n", argv[1], GetLastError());
    return 2;
  }
  DWORD status = 2;
  if (WaitForSingleObject(process.hProcess, /*milliseconds=*/60000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "run_with_sim: %s did not end within 60 s\n", argv[1]);
    TerminateProcess(process.hProcess, 2);
    WaitForSingleObject(process.hProcess, INFINITE);
  } else {
    GetExitCodeProcess(process.hProcess, &status);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(status);
}
