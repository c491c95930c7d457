// SPDX-License-Identifier: MIT
// The exported functions with arbitrary arguments: device and channel
// indices in and outside the tables, every reference type, header lengths,
// frame counts, configurations and null pointers, against device 0 (open,
// an in-process korlin-sim adapter over the device directory), device 1
// (no adapter) and indices past the table. Every buffer is allocated exactly
// as large as the documented contract asks, so the sanitizers catch any
// byte read or written beyond it.
//
// Input: at most 16 calls, each a device byte and then what the call draws
// from the table of tests/support/export_calls.h (which function, its
// arguments). Channel indices 2 and 3, which the adapter refuses and the
// library then waits out, are kept from device 0's commands to keep the
// target fast.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "dll/lifecycle/library.h"
#include "korlin.h"
#include "sim/device_model.h"
#include "sim/simulator.h"
#include "tests/support/export_calls.h"
#include "tests/support/sim_rig.h"
#include "tests/support/test_records.h"

namespace {

// The calls' arguments, from the input: a byte for a choice among up to
// 256, four bytes (little-endian) for a word; zeros once it is used up.
struct Input final : korlin::test::ArgumentSource {
  Input(const std::uint8_t* bytes, std::size_t n) : data(bytes), size(n) {}
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t Next() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::uint32_t Word() override {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Next()) << (8 * i);
    return v;
  }
  std::uint32_t Pick(std::uint32_t n) override { return (n <= 256 ? Next() : Word()) % n; }
};

// Device 0 is adapter "a", both channels on a bus with an unpublished peer
// whose channels acknowledge.
struct World {
  korlin::test::SimRig rig;
  std::unique_ptr<korlin::sim::Adapter> peer;
};

// Made once and never taken down: the process ends with the fuzzer.
void Setup() {
  static World* world = [] {
    korlin::LoadLibraryState();
    auto* w = new World;
    korlin::sim::AdapterOptions options;
    options.recordLimit = 0;
    korlin::sim::Adapter& adapter = w->rig.AddAdapter("a", options);
    w->peer = std::make_unique<korlin::sim::Adapter>(options);
    for (int ch = 0; ch < 2; ++ch) {
      w->rig.simulator().Join("fuzz", adapter, ch);
      w->rig.simulator().Join("fuzz", *w->peer, ch);
      korlin::sim::StartPeerChannel(*w->peer, ch);
    }
    VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0);
    const ChannelConfig config = korlin::test::TestConfig();
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
      VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, ch, &config);
      VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, ch);
    }
    return w;
  }();
  (void)world;
}

std::uint32_t DeviceOf(std::uint8_t b) {
  const std::uint32_t devices[] = {0, 0, 0, 1, 31, 32, 0xFFFFFFFF, 0x80000000u};
  return devices[b % 8];
}

// Any value; device 0's commands get channels the adapter answers or that
// the library refuses at once, others get anything.
const korlin::test::CallSpace kSpace{
    .anyValue = true,
    .openAndClose = true,
    .maxWaitMs = 0,
    .channel = [](korlin::test::ArgumentSource& source, std::uint32_t device, bool command,
                  bool) -> std::uint32_t {
      const std::uint32_t fast[] = {0, 1, 4, 5, 0xFFFFFFFF, 16};
      const std::uint32_t any[] = {0, 1, 2, 3, 4, 0xFFFFFFFF, 16, 0x80000000u};
      return device == 0 && command ? fast[source.Pick(6)] : any[source.Pick(8)];
    }};

void OneCall(Input& in) {
  using korlin::test::Export;
  const std::uint32_t d = DeviceOf(in.Next());
  const korlin::test::ExportCall call = korlin::test::MakeExportCall(in, kSpace, d);
  // Device 0 stays open: its close would wait out a time-out.
  if (call.function == Export::kCloseDevice && d == 0) return;
  const std::uint32_t result = call.run();
  if (result > call.limit) __builtin_trap();
  // Device 0 is open already, and the others have no adapter.
  if (call.function == Export::kOpenDevice && result != 0) __builtin_trap();
}

}  // namespace

// The adapter and the library have threads of their own that allocate and
// free while an input runs, which the per-input leak check takes for leaks;
// the check at exit still runs. A -detect_leaks given on the command line
// comes later and wins.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char noLeakCheck[] = "-detect_leaks=0";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, noLeakCheck);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setup();
  Input in(data, size);
  for (int i = 0; i < 16 && in.size != 0; ++i) OneCall(in);
  return 0;
}
