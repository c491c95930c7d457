// SPDX-License-Identifier: MIT
// main() of the benchmarks that run the statically linked core through its
// exported functions: the library's state is built before the run and taken
// down after it, as loading and unloading libkorlin.so do.
#include <benchmark/benchmark.h>

#include "dll/lifecycle/library.h"

int main(int argc, char** argv) {
  korlin::LoadLibraryState();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  korlin::UnloadLibraryState(/*closeOpenDevices=*/true);
  return 0;
}
