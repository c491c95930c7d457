// The exported functions with arbitrary arguments: device and channel
// indices in and outside the tables, every reference type, header lengths,
// frame counts, configurations and null pointers, against device 0 (open,
// an in-process korlin-sim adapter over the device directory), device 1
// (no adapter) and indices past the table. Every buffer is allocated exactly
// as large as the documented contract asks, so the sanitizers catch any
// byte read or written beyond it.
//
// Input: records of [selector][arguments...], at most 16 calls per input.
// Channel indices 2 and 3, which the adapter refuses and the library then
// waits out, are kept from device 0's commands to keep the target fast.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dll/lifecycle/library.h"
#include "korlin.h"
#include "sim/device_model.h"
#include "sim/simulator.h"
#include "tests/support/sim_rig.h"
#include "tests/support/test_records.h"

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::uint32_t Word() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
    return v;
  }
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

// Device 0's commands get channels the adapter answers or that the library
// refuses at once; others get anything.
std::uint32_t ChannelOf(std::uint8_t b, std::uint32_t device, bool command) {
  const std::uint32_t fast[] = {0, 1, 4, 5, 0xFFFFFFFF, 16};
  const std::uint32_t any[] = {0, 1, 2, 3, 4, 0xFFFFFFFF, 16, 0x80000000u};
  return device == 0 && command ? fast[b % 6] : any[b % 8];
}

template <typename T>
std::unique_ptr<T[]> Buffer(std::size_t n, Input& in) {
  std::unique_ptr<T[]> buffer(new T[n == 0 ? 1 : n]);
  auto* bytes = reinterpret_cast<std::uint8_t*>(buffer.get());
  for (std::size_t i = 0; i < n * sizeof(T); ++i) bytes[i] = in.Byte();
  return buffer;
}

void OneCall(Input& in) {
  const std::uint8_t selector = in.Byte();
  const std::uint8_t flags = in.Byte();
  const bool null = (flags & 0x80) != 0 && (flags & 0x40) != 0;
  const std::uint32_t d = DeviceOf(flags);
  const std::uint8_t channelByte = in.Byte();
  switch (selector % 15) {
    case 0: {
      auto config = Buffer<ChannelConfig>(1, in);
      VCI_InitCAN(KORLIN_DEVICE_TYPE, d, ChannelOf(channelByte, d, true),
                  null ? nullptr : config.get());
      break;
    }
    case 1: {
      BoardInfo info;
      VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, d, null ? nullptr : &info);
      break;
    }
    case 2: {
      ErrorInfo error;
      VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, d, ChannelOf(channelByte, d, false),
                      null ? nullptr : &error);
      break;
    }
    case 3: {
      ChannelStatus status;
      VCI_ReadCANStatus(KORLIN_DEVICE_TYPE, d, ChannelOf(channelByte, d, true),
                        null ? nullptr : &status);
      break;
    }
    case 4:
    case 5: {
      // The buffer each reference type is documented to need.
      const std::uint32_t types[] = {KORLIN_REF_REGISTER,
                                     KORLIN_REF_BUS_STATISTICS,
                                     KORLIN_REF_MEMORY,
                                     KORLIN_REF_STATUS_FRAME,
                                     0,
                                     2,
                                     21,
                                     0xFFFFFFFF};
      const std::uint32_t type = types[in.Byte() % 8];
      const bool set = selector % 15 == 5;
      const std::uint16_t address = static_cast<std::uint16_t>(in.Word());
      const std::uint16_t length = static_cast<std::uint16_t>(in.Byte() | (in.Byte() & 1) << 8);
      std::size_t size = 1;
      if (type == KORLIN_REF_REGISTER) size = set ? 2 : 1;
      if (type == KORLIN_REF_BUS_STATISTICS) size = 2;
      if (type == KORLIN_REF_MEMORY) size = set ? 4u + length : (length < 4 ? 4u : length);
      if (type == KORLIN_REF_STATUS_FRAME) size = sizeof(CanFrame);
      auto buffer = Buffer<std::uint8_t>(size, in);
      if (type == KORLIN_REF_MEMORY) {
        buffer[0] = static_cast<std::uint8_t>(address);
        buffer[1] = static_cast<std::uint8_t>(address >> 8);
        buffer[2] = static_cast<std::uint8_t>(length);
        buffer[3] = static_cast<std::uint8_t>(length >> 8);
      }
      const std::uint32_t ch = ChannelOf(channelByte, d, true);
      if (set) {
        VCI_SetReference(KORLIN_DEVICE_TYPE, d, ch, type, null ? nullptr : buffer.get());
      } else {
        VCI_GetReference(KORLIN_DEVICE_TYPE, d, ch, type, null ? nullptr : buffer.get());
      }
      break;
    }
    case 6:
      VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, d, ChannelOf(channelByte, d, false));
      break;
    case 7:
      VCI_ClearBuffer(KORLIN_DEVICE_TYPE, d, ChannelOf(channelByte, d, false));
      break;
    case 8:
      VCI_StartCAN(KORLIN_DEVICE_TYPE, d, ChannelOf(channelByte, d, true));
      break;
    case 9:
      VCI_ResetCAN(KORLIN_DEVICE_TYPE, d, ChannelOf(channelByte, d, true));
      break;
    case 10: {
      const std::uint32_t count = in.Byte() % 10;
      auto frames = Buffer<CanFrame>(count, in);
      const std::uint32_t sent =
          VCI_Transmit(KORLIN_DEVICE_TYPE, d, ChannelOf(channelByte, d, true),
                       null ? nullptr : frames.get(), count);
      if (sent > count) __builtin_trap();
      break;
    }
    case 11: {
      const std::uint32_t count = in.Byte() % 70;
      std::unique_ptr<CanFrame[]> frames(new CanFrame[count == 0 ? 1 : count]);
      const std::uint32_t n = VCI_Receive(KORLIN_DEVICE_TYPE, d, ChannelOf(channelByte, d, false),
                                          null ? nullptr : frames.get(), count, 0);
      if (n > count) __builtin_trap();
      break;
    }
    case 12:
      // Device 0 is open already: refused. The others have no adapter.
      if (VCI_OpenDevice(KORLIN_DEVICE_TYPE, d, in.Word()) != 0) __builtin_trap();
      break;
    case 13:
      if (d != 0) VCI_CloseDevice(in.Byte(), d);  // device 0's close waits out a time-out
      break;
    default: {
      auto config = Buffer<ChannelConfig>(1, in);
      // Channel 1 of the open device reconfigured and restarted.
      if (VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, 1, config.get()) == 1)
        VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 1);
      break;
    }
  }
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
  Input in{data, size};
  for (int i = 0; i < 16 && in.size != 0; ++i) OneCall(in);
  return 0;
}
