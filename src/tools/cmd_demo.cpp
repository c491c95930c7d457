// SPDX-License-Identifier: MIT
// korlinctl demo: the library's main job on two virtual adapters that this
// process serves itself (korlin-sim in-process: on POSIX in a fresh device
// directory, on Windows as device interfaces with named pipes), driven
// through the public functions exactly as on real adapters.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tools/can_text.h"
#include "tools/commands.h"
#include "tools/device.h"
#include "tools/frame_pattern.h"
#include "tools/report.h"
#include "tools/terminal.h"

#include "sim/simulator.h"

namespace korlin::tools {
namespace {

// Plays six numbered steps on two simulated adapters, each step depending on the state the
// previous ones left. RunDemo handles the command line and Demo does the rest: it creates the
// simulator, makes the library find it, then opens both devices and passes frames between their
// channels 0. Exchange and ReceiveFrames carry the traffic through the library's public calls.
// Most failed expectations end the run by throwing DeviceError. The simulator must exist before
// the first library call and outlive both devices.
constexpr std::uint32_t kBurst = 600;

// Takes up to `count` frames, waiting at most `seconds` in all.
std::vector<CanFrame> ReceiveFrames(std::uint32_t device, std::uint32_t channel, std::size_t count,
                                    double seconds) {
  // Sized to the full count up front because VCI_Receive writes straight into the storage; the
  // resize below cuts off the slots that stayed unfilled.
  std::vector<CanFrame> frames(count);
  std::size_t got = 0;
  const double end = SteadySeconds() + seconds;
  // Each call appends behind what is there and asks only for the remainder: with 600 wanted and
  // 250 received, the next one writes from index 250 and asks for 350. The deadline is tested
  // between calls, so the last wait can overrun it by about 50 ms.
  while (got < count && SteadySeconds() < end) {
    got += VCI_Receive(KORLIN_DEVICE_TYPE, device, channel, frames.data() + got,
                       static_cast<std::uint32_t>(count - got), 50);
  }
  frames.resize(got);
  return frames;
}

// Sends the frames from one channel and prints them as the other receives them.
void Exchange(std::uint32_t fromDevice, std::uint32_t toDevice, std::vector<CanFrame> frames) {
  const auto count = static_cast<std::uint32_t>(frames.size());
  const std::uint32_t sent = VCI_Transmit(KORLIN_DEVICE_TYPE, fromDevice, 0, frames.data(), count);
  std::printf("%s sent %u frames; %s received:\n", InterfaceName(fromDevice, 0).c_str(),
              static_cast<unsigned>(sent), InterfaceName(toDevice, 0).c_str());
  if (sent != count)
    throw DeviceError(InterfaceName(fromDevice, 0) + ": the adapter took only " +
                      std::to_string(sent) + " of " + std::to_string(count) + " frames");
  const std::vector<CanFrame> received = ReceiveFrames(toDevice, 0, count, 2.0);
  // One wall-clock reading taken after the whole batch, so the lines of one exchange all show the
  // same time; the frames' own stamps are not used here.
  const std::int64_t now = WallClockMicroseconds();
  for (const CanFrame& frame : received) {
    std::printf("  %s\n", FormatLogLine(now, toDevice, 0, frame).c_str());
  }
  // Tested after printing, so that the frames which did arrive are on the screen before the error.
  if (received.size() != count) {
    throw DeviceError(InterfaceName(toDevice, 0) + " received " + std::to_string(received.size()) +
                      " of " + std::to_string(count) + " frames");
  }
}

void Heading(int step, const char* text) { std::printf("\n%d. %s\n", step, text); }

int Demo() {
  const double start = SteadySeconds();
  sim::SimulatorOptions simOptions;
  simOptions.crossProcessBuses = false;  // nobody else joins this bus
  const auto simulator = sim::Simulator::Private(simOptions);
  if (!simulator) throw DeviceError("no temporary directory for the virtual adapters");
  sim::Adapter* adapters[2] = {};
  // Gives sim00 with serial number KS0000000001 and sim01 with KS0000000002. Only channel 0 of
  // each joins the bus, so the later steps use no other channel for traffic.
  for (int i = 0; i < 2; ++i) {
    sim::AdapterOptions adapter;
    adapter.name = "sim0" + std::to_string(i);
    adapter.serialNumber = "KS000000000" + std::to_string(i + 1);
    std::string error;
    adapters[i] = simulator->AddAdapter(adapter, &error);
    if (adapters[i] == nullptr) throw DeviceError("virtual adapter: " + error);
    simulator->Join("demo", *adapters[i], 0);
  }
  std::printf("Korlin demo: two virtual adapters on one virtual CAN bus, served by this process\n");
#ifdef _WIN32
  // Registered as the adapter driver's device interfaces, where the library
  // enumerates every adapter of the system: an adapter plugged in as well
  // makes the count below differ.
  std::printf("device interfaces %s and %s\n", simulator->PathOf(*adapters[0]).c_str(),
              simulator->PathOf(*adapters[1]).c_str());
#else
  // Read by the library at every device discovery; set before the first call.
  if (::setenv("KORLIN_DEVICE_DIR", simulator->DeviceRoot().c_str(), 1) != 0) {
    throw DeviceError("KORLIN_DEVICE_DIR cannot be set");
  }
  std::printf("device directory %s\n", simulator->DeviceRoot().c_str());
#endif

  Heading(1, "Adapters found (korlinctl list)");
  std::size_t found = 0;
  std::fputs(AdapterTable(&found).c_str(), stdout);
  if (found != 2) throw DeviceError("expected 2 adapters, found " + std::to_string(found));

  {
    // The inner block makes both devices close while the simulator is still there to serve them.
    // Device 1 is taken to be adapters[1]; the error injection in step 6 relies on that match.
    Device first(0);
    Device second(1);
    Heading(2, "Board information of device 0 (korlinctl info 0)");
    std::fputs(BoardInfoText(first.ReadBoardInfo(), "  ").c_str(), stdout);

    Heading(3, "Channel 0 of both adapters configured at 500 kbit/s and started");
    // Both channels get the same setup, since nodes on one CAN bus must agree on the bit rate to
    // understand each other.
    ChannelSetup setup;
    setup.timing = ParseBitRate("500k");
    first.StartChannel(0, setup);
    second.StartChannel(0, setup);
    std::printf("korlin0.0 and korlin1.0 on bus \"demo\", BTR0 0x%02X BTR1 0x%02X\n",
                setup.timing.btr0, setup.timing.btr1);

    Heading(4, "Traffic both ways (candump log format)");
    // The three texts cover the three kinds of frame: 3 identifier digits make a standard frame, 8
    // an extended one, and R2 a remote frame of length 2 without data.
    Exchange(0, 1,
             {ParseFrameText("123#11223344", "frame"), ParseFrameText("1ABCDEF0#DEADBEEF", "frame"),
              ParseFrameText("456#R2", "frame")});
    Exchange(
        1, 0,
        {ParseFrameText("321#CAFE", "frame"), ParseFrameText("7FF#0102030405060708", "frame")});

    Heading(5, "Bus load after a burst (korlinctl gen 0.0 --rate 0 --count 600)");
    FramePattern pattern(PatternSpec{"inc", false, "8", "inc"});
    std::vector<CanFrame> burst(kBurst);
    // The whole burst is built before sending, so that it goes to the library in a single call.
    for (CanFrame& frame : burst) frame = pattern.Next();
    const std::uint32_t sent = VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, burst.data(), kBurst);
    // Unlike in Exchange, the counts are only printed: a shortfall here does not end the demo.
    const std::size_t received = ReceiveFrames(1, 0, kBurst, 3.0).size();
    std::printf("korlin0.0 sent %u frames, korlin1.0 received %zu\n", static_cast<unsigned>(sent),
                received);
    for (std::uint32_t d = 0; d < 2; ++d) {
      ChannelStatus status{};
      const Device& device = d == 0 ? first : second;
      if (!device.ReadStatus(0, &status))
        throw DeviceError("no channel status from device " + std::to_string(d));
      std::printf("%s bus load %u %%\n", InterfaceName(d, 0).c_str(),
                  static_cast<unsigned>(status.busLoad));
    }

    Heading(6, "An injected error: the virtual adapter 1 raises its transmit error counter to 128");
    // 128 is the lowest count that makes a CAN controller error passive; at 127 it would still be
    // error active and the loop below would run into its deadline.
    adapters[1]->SetErrorCounters(0, 0, 128);
    bool passive = false;
    const double end = SteadySeconds() + 2.0;
    // Reports come asynchronously, so they are polled every 10 ms for up to 2 seconds. Any other
    // status that arrives first is printed too, and the loop goes on until the error-passive one.
    while (!passive && SteadySeconds() < end) {
      CanFrame frame{};
      if (!second.TakeStatusFrame(0, &frame)) {
        SleepUnlessStopped(0.01);
        continue;
      }
      std::printf("korlin1.0 reports %s\n", StatusFrameWords(frame).c_str());
      passive = frame.statusCode == KORLIN_STATUS_ERROR_PASSIVE;
    }
    if (!passive) throw DeviceError("korlin1.0: no error-passive status frame arrived");
    // Read after the status frame has arrived, because that frame also sets the error record.
    std::printf("korlin1.0 latest error: %s\n", ErrorText(second.ReadError(0)).c_str());
    std::printf("channel status of device 1 (korlinctl info 1):\n%s",
                ChannelStatusTable(second).c_str());
  }  // channels reset, devices closed

  std::printf("\nDone in %.1f s: channels reset, devices closed, virtual adapters removed.\n",
              SteadySeconds() - start);
  return 0;
}

}  // namespace

int RunDemo(const Arguments& args) {
  const CommandLine line(
      args, {},
      {"demo",
       "Runs two virtual adapters in this process, joined by one virtual CAN bus\n"
       "(on Linux in a fresh temporary device directory, on Windows as device\n"
       "interfaces of this process), and drives them through the library: lists\n"
       "them, reads board information, configures both at 500 kbit/s, sends\n"
       "frames both ways, shows the bus load after a burst and an error that the\n"
       "virtual adapter injects. Needs no set-up; takes a second or two."});
  // Help returns before any virtual adapter is made or the environment is changed.
  if (line.HelpShown()) return 0;
  return Demo();
}

}  // namespace korlin::tools
