// SPDX-License-Identifier: MIT
// The whole chain without hardware: the library opens an adapter directory
// that korlin-usbd (a child process, its USB device node emulated by
// umockdev) publishes for a korlin-sim adapter model behind usbdevfs, the
// adapters made by the rig over its USB transport (emulated_usb.h).
// The emulated node always polls as writable, so libusb spins while IN
// transfers wait: these tests stay short and measure no speed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "device_directory/adapter_claim.h"
#include "korlin.h"
#include "sim/device_model.h"
#include "tests/support/sim_rig.h"
#include "tests/support/test_records.h"
#include "tests/tools/process.h"
#include "tests/usbd/emulated_usb.h"
#include "tests/usbd/seqpacket_client.h"

namespace korlin::test {
namespace {

using tools::testing::Process;
using namespace std::chrono_literals;

// Polls a condition every 5 ms until it holds or the time is up, testing it before the clock so
// that it is tried at least once. The tests need this because the library, the daemon process and
// the emulated device run concurrently and no event tells when a message has crossed all three. A
// test adds adapters, starts the daemon, waits for each directory, then opens devices through the
// library's VCI calls. Device index d in those calls is taken to be adapters[d], so adapters are
// added in the order in which the library will number them.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The rig over the USB transport: korlin-usbd serves the adapters, each an
// emulated USB device (emulated_usb.h), and the test reaches the daemon and
// each adapter's device through the transport and the adapter's link.
class UsbChain : public ::testing::Test {
 protected:
  // Named before the rig's test bed starts umockdev's threads.
  static void SetUpTestSuite() {
    ProcessDeviceRoot();
    SimRig::Maker() = &MakeUsbTransport;
  }
  static void TearDownTestSuite() { SimRig::Maker() = nullptr; }
  void SetUp() override { ASSERT_TRUE(rig.ok()); }

  UsbTransport& Usb() { return UsbTransportOf(rig.simulator()); }
  Process& Daemon() { return Usb().Daemon(); }
  std::string Log() { return Usb().DaemonLog(); }
  // Adapter `i` (in the order added: its device index) and its device.
  sim::Adapter& Adapter(std::size_t i) { return rig.At(i); }
  UsbHostLink& Link(std::size_t i) { return static_cast<UsbHostLink&>(rig.LinkOf(rig.At(i))); }
  std::string Path(std::size_t i) { return rig.PathOf(rig.At(i)); }
  // Publishes an adapter whose serial number names its port ("USB1-1").
  sim::Adapter& AddAdapter() {
    sim::AdapterOptions options;
    options.serialNumber = "USB" + Usb().NextPort();
    return rig.AddAdapter("adapter" + std::to_string(++added), options);
  }
  bool Gone(const std::string& path) {
    return WaitFor([&] { return !std::filesystem::exists(path); });
  }
  // Opens device d, starts channel 0 at 500 kbit/s and waits until the
  // daemon has IN transfers waiting for the adapter, so what the adapter
  // sends next reaches the library.
  void OpenAndStart(std::uint32_t d) {
    ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, d, 0), 1u) << Log();
    ASSERT_TRUE(Link(d).WaitForInUrbs(0x82, 1, 10000)) << Log();
    const ChannelConfig config = TestConfig();
    ASSERT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, d, 0, &config), 1u) << Log();
    ASSERT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, d, 0), 1u) << Log();
  }

  // A connection to a pipe of adapter i as a host has it: after the
  // adapter's claim, which this process then holds for the test.
  int HostPipe(std::size_t i, const char* pipe) {
    if (claims.count(i) == 0) {
      const device_directory::ClaimReply claim =
          device_directory::RequestClaim(Path(i), device_directory::kClaimRequest);
      EXPECT_EQ(claim.outcome, device_directory::ClaimOutcome::kGranted) << Log();
      claims[i] = claim.connection;
    }
    return ConnectSeqpacket(Path(i) + "/" + pipe);
  }
  ~UsbChain() override {
    for (const auto& [i, fd] : claims) ::close(fd);
  }

  SimRig rig;
  int added = 0;
  std::map<std::size_t, int> claims;  // adapter: its claim's connection
};

TEST_F(UsbChain, OpenBoardInfoStartTransmitReceiveStatusAndClose) {
  sim::Adapter& first = AddAdapter();
  sim::Adapter& second = AddAdapter();
  rig.Join("usb-bus", {&first, &second}, {0});
  OpenAndStart(0);
  OpenAndStart(1);

  BoardInfo info{};
  ASSERT_EQ(VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info), 1u);
  EXPECT_EQ(std::string(info.serialNumber, 6), "USB1-1");
  EXPECT_EQ(info.firmwareVersion, 0x0102);
  EXPECT_EQ(first.ControlRequests(), 0u);  // answered by the daemon

  // Seven frames in batches of 1, 3, 3, each acknowledged over PIPE00.
  CanFrame frames[7] = {};
  for (int i = 0; i < 7; ++i) {
    frames[i].canId = 0x100 + i;
    frames[i].length = 1;
    frames[i].data[0] = static_cast<std::uint8_t>(i);
  }
  ASSERT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, frames, 7), 7u);
  ASSERT_TRUE(WaitFor([] { return VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, 1, 0) >= 7; })) << Log();
  CanFrame got[8];
  ASSERT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 1, 0, got, 8, 0), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(got[i].canId, 0x100u + i);

  // A status frame reaches the error record.
  second.InjectStatus(0, sim::kStatusErrorWarning);
  ASSERT_TRUE(WaitFor([] {
    ErrorInfo e{};
    VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 1, 0, &e);
    return e.code == KORLIN_ERR_WARNING;
  }));
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE, 0), 1u);
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE, 1), 1u);
  // The directory stays, and opens again.
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u) << Log();
  EXPECT_EQ(VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info), 1u);
}

TEST_F(UsbChain, UnplugEndsABlockingReceiveAndReplugComesBackAtTheSamePlace) {
  AddAdapter();
  OpenAndStart(0);
  std::thread unplug([&] {
    std::this_thread::sleep_for(200ms);
    Link(0).Unplug();
  });
  CanFrame frame;
  EXPECT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, &frame, 1, 1000),
            0u);  // its wait time, not forever
  unplug.join();
  EXPECT_TRUE(Gone(Path(0))) << Log();
  // The receiver's read failed at once: the device is lost, its commands fail.
  EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0), 0u);
  VCI_CloseDevice(KORLIN_DEVICE_TYPE, 0);

  ASSERT_TRUE(Link(0).Publish(nullptr)) << Log();  // plugged again, at the same port
  OpenAndStart(0);
  BoardInfo info{};
  EXPECT_EQ(VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info), 1u);
  EXPECT_NE(Log().find("usb-1-1: removed"), std::string::npos) << Log();
}

TEST_F(UsbChain, UnplugDuringATransmitFailsIt) {
  sim::Adapter& adapter = AddAdapter();
  OpenAndStart(0);
  adapter.SetAckFault({sim::AckFaultKind::kDrop, 0, 0, 1});
  std::thread unplug([&] {
    std::this_thread::sleep_for(200ms);
    Link(0).Unplug();
  });
  CanFrame frame{};
  frame.length = 1;
  EXPECT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, &frame, 1), 0u);
  unplug.join();
  ErrorInfo error{};
  VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, 0, &error);
  EXPECT_EQ(error.code, 0x4000u);
  EXPECT_TRUE(Gone(Path(0))) << Log();
}

TEST_F(UsbChain, StalledEndpointAndFailedTransferAreLoggedAndTheAdapterGoesOn) {
  sim::Adapter& adapter = AddAdapter();
  OpenAndStart(0);
  Link(0).FailNextUrb(0x82, -EPIPE);
  Link(0).FailNextUrb(0x81, -EPROTO);
  ASSERT_TRUE(WaitFor([&] { return !Link(0).ClearedHalts().empty(); })) << Log();
  EXPECT_EQ(Link(0).ClearedHalts()[0], 0x82);
  BoardInfo info{};
  EXPECT_TRUE(WaitFor([&] { return VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info) == 1; }))
      << Log();
  adapter.InjectStatus(0, sim::kStatusBusError);
  EXPECT_TRUE(WaitFor([] {
    ErrorInfo e{};
    VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, 0, &e);
    return e.code == 0x0010;
  }));
  EXPECT_NE(Log().find("usb-1-1 PIPE02: endpoint 0x82 stalled; clearing the halt"),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("usb-1-1 PIPE00: transfer failed"), std::string::npos) << Log();
}

TEST_F(UsbChain, AnOverlongInTransferBringsWhatFitAndIsLogged) {
  sim::Adapter& adapter = AddAdapter();
  OpenAndStart(0);
  // Channel 0, one data byte.
  adapter.SendRaw(sim::PipeRole::kFramesIn, NumberedDeviceFrames(65, 0x01));
  ASSERT_TRUE(WaitFor([] { return VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, 0, 0) >= 64; })) << Log();
  CanFrame out[65];
  ASSERT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, out, 65, 0), 64u);
  for (std::uint32_t i = 0; i < 64; ++i) EXPECT_EQ(out[i].timestamp, i);
  EXPECT_TRUE(Daemon().WaitForErr(
      "usb-1-1 PIPE02: the adapter sent more than a 1216-byte transfer; the host gets the "
      "first 1216 bytes"))
      << Log();
}

// The daemon's resident memory in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A host that stops reading: the adapter is held back, the daemon keeps only
// its few transfers, and every message arrives, in order, once it reads.
TEST_F(UsbChain, AHostThatStopsReadingLosesNothingAndTheDaemonStaysSmall) {
  sim::Adapter& adapter = AddAdapter();
  const int host = HostPipe(0, "PIPE02");
  ASSERT_GE(host, 0);
  ASSERT_TRUE(Link(0).WaitForInUrbs(0x82, 1, 10000)) << Log();
  const long before = ResidentKiB(Daemon().Pid());
  constexpr int kMessages = 3000;  // far more than the host's socket holds
  std::vector<std::uint8_t> message(19 * 64);
  for (int i = 0; i < kMessages; ++i) {
    std::memcpy(message.data(), &i, sizeof i);
    adapter.SendRaw(sim::PipeRole::kFramesIn, message);
  }
  std::this_thread::sleep_for(500ms);  // the daemon has filled the host's socket
  const long held = ResidentKiB(Daemon().Pid());
  EXPECT_LT(held - before, 2048) << before << " KiB before, " << held << " KiB held";
  std::vector<std::uint8_t> got(2000);
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(recv(host, got.data(), got.size(), 0), static_cast<ssize_t>(message.size())) << i;
    int number;
    std::memcpy(&number, got.data(), sizeof number);
    ASSERT_EQ(number, i);
  }
  close(host);
}

TEST_F(UsbChain, ASecondHostCannotOpenTheAdapter) {
  AddAdapter();
  OpenAndStart(0);
  // Another process would claim another index; its pipes are refused all the same.
  const int fd = ConnectSeqpacket(Path(0) + "/PIPE02");
  ASSERT_GE(fd, 0);
  std::uint8_t byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
  close(fd);
  EXPECT_NE(Log().find("usb-1-1 PIPE02: second host refused"), std::string::npos) << Log();
  BoardInfo info{};
  EXPECT_EQ(VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info), 1u);
}

// Devices that are never published stand outside the rig: their links are
// plugged on the transport's test bed, and only the daemon's log tells.
TEST_F(UsbChain, WrongDescriptorsAreNotPublished) {
  const struct {
    const char* port;
    std::vector<EndpointDescriptor> endpoints;
    const char* line;
  } cases[] = {
      {"1-7",
       {{0x81, 2}, {0x01, 2}, {0x82, 2}},
       "usb-1-7 (1d50:6174 interface 0): not published: has 3 endpoints: 0x81 bulk IN, 0x01 bulk "
       "OUT, 0x82 bulk IN; PIPE00 to PIPE03 need bulk IN, OUT, IN, OUT in descriptor order"},
      {"1-8",
       {{0x01, 2}, {0x81, 2}, {0x82, 2}, {0x02, 2}},
       "usb-1-8 (1d50:6174 interface 0): not published: has 4 endpoints: 0x01 bulk OUT, 0x81 "
       "bulk IN"},
      {"1-9",
       {{0x81, 2}, {0x01, 2}, {0x81, 2}, {0x02, 2}},
       "usb-1-9 (1d50:6174 interface 0): not published: has 4 endpoints: 0x81 bulk IN, 0x01 bulk "
       "OUT, 0x81 bulk IN, 0x02 bulk OUT; endpoint 0x81 is listed twice"},
  };
  sim::Adapter model;
  std::vector<std::unique_ptr<UsbHostLink>> links;
  for (const auto& c : cases) {
    links.push_back(std::make_unique<UsbHostLink>(Usb().Bed(), c.port, model, c.endpoints,
                                                  Usb().DeviceRoot() + "/usb-" + c.port));
    links.back()->Plug();
  }
  for (const auto& c : cases) EXPECT_TRUE(Daemon().WaitForErr(c.line)) << Log();
  for (const auto& c : cases) {
    EXPECT_FALSE(std::filesystem::exists(Usb().DeviceRoot() + "/usb-" + c.port)) << c.port;
  }
}

// A device that stalls every IN transfer and takes 5 s for each clear (the
// kernel's limit; the daemon gives up a clear after 1 s): the other
// adapter's round trips go on, and SIGTERM still ends the daemon at once.
TEST_F(UsbChain, AStallWithSlowClearsHoldsUpNoOtherAdapterAndNoStop) {
  AddAdapter();
  AddAdapter();
  Link(0).SetHaltClearDelay(5s);
  Link(0).FailEveryUrb(0x82, -EPIPE);
  const int stalling = HostPipe(0, "PIPE02");
  ASSERT_GE(stalling, 0);
  ASSERT_TRUE(WaitFor([&] { return !Link(0).ClearedHalts().empty(); })) << Log();
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 1, 0), 1u) << Log();
  const auto start = std::chrono::steady_clock::now();
  BoardInfo info{};
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 1, &info), 1u) << Log();
  // A loop blocked in the clear would have answered nothing for 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  VCI_CloseDevice(KORLIN_DEVICE_TYPE, 1);
  const std::string path = Path(0);
  const auto stop = std::chrono::steady_clock::now();
  Daemon().Signal(SIGTERM);
  EXPECT_EQ(Daemon().Wait(10).status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 2500ms) << Log();
  EXPECT_FALSE(std::filesystem::exists(path));
  close(stalling);
}

TEST_F(UsbChain, AnEndpointThatKeepsStallingIsWithdrawnWithOneLine) {
  AddAdapter();
  Link(0).FailEveryUrb(0x82, -EPIPE);
  const int host = HostPipe(0, "PIPE02");
  ASSERT_GE(host, 0);
  EXPECT_TRUE(
      Daemon().WaitForErr("usb-1-1: removed (endpoint 0x82 of PIPE02 stalled 8 times in a row)"))
      << Log();
  EXPECT_TRUE(Gone(Path(0)));
  const std::string log = Log();
  EXPECT_LT(std::count(log.begin(), log.end(), '\n'), 20) << log;
  close(host);
}

// Whatever the usual signal, the directories go with the daemon; after a
// kill, the next start removes what is left.
TEST_F(UsbChain, EveryTerminationSignalRemovesTheAdaptersAndAKillsGhostGoesAtTheNextStart) {
  AddAdapter();
  const std::string path = Path(0);
  for (int signal : {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGINT}) {
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(path + "/control"); })) << Log();
    Daemon().Signal(signal);
    EXPECT_EQ(Daemon().Wait(10).status, 0) << sigabbrev_np(signal);
    EXPECT_FALSE(std::filesystem::exists(path)) << sigabbrev_np(signal);
    EXPECT_NE(Log().find(std::string("stopping (SIG") + sigabbrev_np(signal) + ")"),
              std::string::npos)
        << Log();
    Usb().RestartDaemon();
  }
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(path + "/control"); })) << Log();
  Daemon().Signal(SIGKILL);
  Daemon().Wait(10);
  ASSERT_TRUE(std::filesystem::exists(path + "/control"));
  Link(0).Unplug();
  Usb().RestartDaemon();
  EXPECT_TRUE(Daemon().WaitForErr(path + ": removed (left by an earlier run, served by nobody)"))
      << Log();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// With no adapter (and, in the test bed, no USB bus either) the daemon says
// what it waits for.
TEST_F(UsbChain, WithNothingPluggedTheLogSaysWhatIsWatchedAndThatNoneIsPresent) {
  EXPECT_TRUE(Daemon().WaitForErr("watching for 1d50:6174 interface 0")) << Log();
  EXPECT_TRUE(Daemon().WaitForErr("no USB bus found")) << Log();
  EXPECT_TRUE(Daemon().WaitForErr("none of them is present yet")) << Log();
}

TEST(UsbdProgram, VersionPrintsTheVersion) {
  auto run = tools::testing::RunToEnd({KORLIN_USBD, "--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("korlin-usbd ", 0), 0u) << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
}

TEST(UsbdProgram, BadConfigLinesAndNoDeviceExitWithStatus2) {
  char pattern[] = "/tmp/korlin-usbd-conf-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string config = std::string(pattern) + "/usbd.conf";
  std::ofstream(config) << "device 1d50:6174\ndevice nonsense\n# fine\nadapter 1:2\n";
  auto bad = tools::testing::RunToEnd({KORLIN_USBD, "--config", config, "--dir", pattern});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find(config + ":2: \"nonsense\" is not VID:PID"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find(config + ":4: unknown keyword \"adapter\""), std::string::npos) << bad.err;
  // An empty configuration names no device, which also ends with status 2 but with a single line
  // of output.
  auto none = tools::testing::RunToEnd({KORLIN_USBD, "--config", "/dev/null", "--dir", pattern});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 1) << none.err;
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace korlin::test
