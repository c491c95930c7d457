// The whole chain without hardware: the library opens an adapter directory
// that korlin-usbd (a child process, its USB device node emulated by
// umockdev) publishes for a korlin-sim adapter model behind usbdevfs.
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
#include <memory>
#include <thread>

#include "device_directory/adapter_claim.h"
#include "korlin.h"
#include "sim/device_model.h"
#include "sim/virtual_bus.h"
#include "tests/support/test_records.h"
#include "tests/tools/process.h"
#include "tests/usbd/emulated_usb.h"
#include "tests/usbd/seqpacket_client.h"

namespace korlin::test {
namespace {

using tools::testing::Process;
using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct UsbAdapter {
  std::unique_ptr<sim::Adapter> model;
  std::unique_ptr<UsbHostLink> link;
};

class UsbChain : public ::testing::Test {
 protected:
  // Named before the fixture's test bed starts umockdev's threads.
  static void SetUpTestSuite() { ProcessDeviceRoot(); }
  void SetUp() override {
    ASSERT_FALSE(root.empty());
    std::filesystem::create_directories(root);
  }
  void TearDown() override {
    for (std::uint32_t d = 0; d < 32; ++d) {
      VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, d);
      for (std::uint32_t ch = 0; ch < 2; ++ch) VCI_ClearBuffer(KORLIN_DEVICE_TYPE, d, ch);
    }
    StopDaemon();
    for (auto& a : adapters) {
      for (int ch = 0; ch < 2; ++ch) a.model->JoinBus(ch, nullptr);
      a.link->Unplug();
    }
    adapters.clear();
    std::filesystem::remove_all(root);
  }

  sim::Adapter& AddAdapter(const std::string& port, std::vector<EndpointDescriptor> endpoints =
                                                        UsbHostLink::AdapterEndpoints()) {
    UsbAdapter a;
    sim::AdapterOptions options;
    options.serialNumber = "USB" + port;
    a.model = std::make_unique<sim::Adapter>(options);
    a.link = std::make_unique<UsbHostLink>(bed, port, *a.model, std::move(endpoints),
                                           root + "/usb-" + port);
    a.model->Attach(a.link.get());
    a.link->Plug();
    adapters.push_back(std::move(a));
    return *adapters.back().model;
  }

  void StartDaemon() { daemon = StartUsbd(root); }
  void StopDaemon() {
    if (!daemon) return;
    daemon->Signal(SIGTERM);
    daemon->Wait(10);
  }
  std::string Log() const { return daemon ? daemon->Err() : ""; }
  bool Published(const std::string& name) {
    return WaitFor([&] { return std::filesystem::exists(root + "/" + name + "/control"); });
  }
  bool Gone(const std::string& name) {
    return WaitFor([&] { return !std::filesystem::exists(root + "/" + name); });
  }
  // Opens device d, starts channel 0 at 500 kbit/s and waits until the
  // daemon has IN transfers waiting for the adapter, so what the adapter
  // sends next reaches the library.
  void OpenAndStart(std::uint32_t d) {
    ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, d, 0), 1u) << Log();
    ASSERT_TRUE(adapters[d].link->WaitForInUrbs(0x82, 1, 10000)) << Log();
    const ChannelConfig config = TestConfig();
    ASSERT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, d, 0, &config), 1u) << Log();
    ASSERT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, d, 0), 1u) << Log();
  }

  UsbTestbed bed;
  const std::string root = ProcessDeviceRoot();
  std::vector<UsbAdapter> adapters;
  std::unique_ptr<Process> daemon;
  sim::VirtualBus bus{"usb-bus"};
};

TEST_F(UsbChain, OpenBoardInfoStartTransmitReceiveStatusAndClose) {
  AddAdapter("1-1");
  AddAdapter("1-2");
  for (auto& a : adapters) a.model->JoinBus(0, &bus);
  StartDaemon();
  ASSERT_TRUE(Published("usb-1-1")) << Log();
  ASSERT_TRUE(Published("usb-1-2")) << Log();
  OpenAndStart(0);
  OpenAndStart(1);

  BoardInfo info{};
  ASSERT_EQ(VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info), 1u);
  EXPECT_EQ(std::string(info.serialNumber, 6), "USB1-1");
  EXPECT_EQ(info.firmwareVersion, 0x0102);
  EXPECT_EQ(adapters[0].model->ControlRequests(), 0u);  // answered by the daemon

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
  adapters[1].model->InjectStatus(0, sim::kStatusErrorWarning);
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
  AddAdapter("1-3");
  StartDaemon();
  ASSERT_TRUE(Published("usb-1-3")) << Log();
  OpenAndStart(0);
  std::thread unplug([&] {
    std::this_thread::sleep_for(200ms);
    adapters[0].link->Unplug();
  });
  CanFrame frame;
  EXPECT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, &frame, 1, 1000),
            0u);  // its wait time, not forever
  unplug.join();
  EXPECT_TRUE(Gone("usb-1-3")) << Log();
  // The receiver's read failed at once: the device is lost, its commands fail.
  EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0), 0u);
  VCI_CloseDevice(KORLIN_DEVICE_TYPE, 0);

  adapters[0].link->Replug();
  ASSERT_TRUE(Published("usb-1-3")) << Log();
  OpenAndStart(0);
  BoardInfo info{};
  EXPECT_EQ(VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info), 1u);
  EXPECT_NE(Log().find("usb-1-3: removed"), std::string::npos) << Log();
}

TEST_F(UsbChain, UnplugDuringATransmitFailsIt) {
  AddAdapter("1-4");
  StartDaemon();
  ASSERT_TRUE(Published("usb-1-4")) << Log();
  OpenAndStart(0);
  adapters[0].model->SetAckFault({sim::AckFaultKind::kDrop, 0, 0, 1});
  std::thread unplug([&] {
    std::this_thread::sleep_for(200ms);
    adapters[0].link->Unplug();
  });
  CanFrame frame{};
  frame.length = 1;
  EXPECT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, &frame, 1), 0u);
  unplug.join();
  ErrorInfo error{};
  VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, 0, &error);
  EXPECT_EQ(error.code, 0x4000u);
  EXPECT_TRUE(Gone("usb-1-4")) << Log();
}

TEST_F(UsbChain, StalledEndpointAndFailedTransferAreLoggedAndTheAdapterGoesOn) {
  AddAdapter("1-5");
  StartDaemon();
  ASSERT_TRUE(Published("usb-1-5")) << Log();
  OpenAndStart(0);
  adapters[0].link->FailNextUrb(0x82, -EPIPE);
  adapters[0].link->FailNextUrb(0x81, -EPROTO);
  ASSERT_TRUE(WaitFor([&] { return !adapters[0].link->ClearedHalts().empty(); })) << Log();
  EXPECT_EQ(adapters[0].link->ClearedHalts()[0], 0x82);
  BoardInfo info{};
  EXPECT_TRUE(WaitFor([&] { return VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info) == 1; }))
      << Log();
  adapters[0].model->InjectStatus(0, sim::kStatusBusError);
  EXPECT_TRUE(WaitFor([] {
    ErrorInfo e{};
    VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, 0, &e);
    return e.code == 0x0010;
  }));
  EXPECT_NE(Log().find("usb-1-5 PIPE02: endpoint 0x82 stalled, halt cleared"), std::string::npos)
      << Log();
  EXPECT_NE(Log().find("usb-1-5 PIPE00: transfer failed"), std::string::npos) << Log();
}

TEST_F(UsbChain, AnOverlongInTransferBringsWhatFitAndIsLogged) {
  AddAdapter("1-10");
  StartDaemon();
  ASSERT_TRUE(Published("usb-1-10")) << Log();
  OpenAndStart(0);
  // Channel 0, one data byte.
  adapters[0].model->SendRaw(sim::PipeRole::kFramesIn, NumberedDeviceFrames(65, 0x01));
  ASSERT_TRUE(WaitFor([] { return VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, 0, 0) >= 64; })) << Log();
  CanFrame out[65];
  ASSERT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, out, 65, 0), 64u);
  for (std::uint32_t i = 0; i < 64; ++i) EXPECT_EQ(out[i].timestamp, i);
  EXPECT_TRUE(daemon->WaitForErr(
      "usb-1-10 PIPE02: the adapter sent more than a 1216-byte transfer; the host gets the "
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
  AddAdapter("1-11");
  StartDaemon();
  ASSERT_TRUE(Published("usb-1-11")) << Log();
  // The pipes of the claim's holder: this process's.
  const device_directory::ClaimReply claim =
      device_directory::RequestClaim(root + "/usb-1-11", device_directory::kClaimRequest);
  ASSERT_EQ(claim.outcome, device_directory::ClaimOutcome::kGranted) << Log();
  const int host = ConnectSeqpacket(root + "/usb-1-11/PIPE02");
  ASSERT_GE(host, 0);
  ASSERT_TRUE(adapters[0].link->WaitForInUrbs(0x82, 1, 10000)) << Log();
  const long before = ResidentKiB(daemon->Pid());
  constexpr int kMessages = 3000;  // far more than the host's socket holds
  std::vector<std::uint8_t> message(19 * 64);
  for (int i = 0; i < kMessages; ++i) {
    std::memcpy(message.data(), &i, sizeof i);
    adapters[0].model->SendRaw(sim::PipeRole::kFramesIn, message);
  }
  std::this_thread::sleep_for(500ms);  // the daemon has filled the host's socket
  const long held = ResidentKiB(daemon->Pid());
  EXPECT_LT(held - before, 2048) << before << " KiB before, " << held << " KiB held";
  std::vector<std::uint8_t> got(2000);
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(recv(host, got.data(), got.size(), 0), static_cast<ssize_t>(message.size())) << i;
    int number;
    std::memcpy(&number, got.data(), sizeof number);
    ASSERT_EQ(number, i);
  }
  close(host);
  close(claim.connection);
}

TEST_F(UsbChain, ASecondHostCannotOpenTheAdapter) {
  AddAdapter("1-6");
  StartDaemon();
  ASSERT_TRUE(Published("usb-1-6")) << Log();
  OpenAndStart(0);
  // Another process would claim another index; its pipes are refused all the same.
  const int fd = ConnectSeqpacket(root + "/usb-1-6/PIPE02");
  ASSERT_GE(fd, 0);
  std::uint8_t byte;
  EXPECT_EQ(recv(fd, &byte, 1, 0), 0);
  close(fd);
  EXPECT_NE(Log().find("usb-1-6 PIPE02: second host refused"), std::string::npos) << Log();
  BoardInfo info{};
  EXPECT_EQ(VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info), 1u);
}

TEST_F(UsbChain, WrongDescriptorsAreNotPublished) {
  AddAdapter("1-7", {{0x81, 2}, {0x01, 2}, {0x82, 2}});
  AddAdapter("1-8", {{0x01, 2}, {0x81, 2}, {0x82, 2}, {0x02, 2}});
  AddAdapter("1-9");
  StartDaemon();
  ASSERT_TRUE(Published("usb-1-9")) << Log();
  // Arrivals come in the order of the bus scan.
  EXPECT_TRUE(daemon->WaitForErr(
      "usb-1-7 (1d50:6174 interface 0): not published: has 3 endpoints: 0x81 bulk IN, 0x01 bulk "
      "OUT, 0x82 bulk IN; PIPE00 to PIPE03 need bulk IN, OUT, IN, OUT in descriptor order"))
      << Log();
  EXPECT_TRUE(daemon->WaitForErr(
      "usb-1-8 (1d50:6174 interface 0): not published: has 4 endpoints: 0x01 bulk OUT, 0x81 "
      "bulk IN"))
      << Log();
  EXPECT_FALSE(std::filesystem::exists(root + "/usb-1-7"));
  EXPECT_FALSE(std::filesystem::exists(root + "/usb-1-8"));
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
  auto none = tools::testing::RunToEnd({KORLIN_USBD, "--config", "/dev/null", "--dir", pattern});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 1) << none.err;
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace korlin::test
