// SPDX-License-Identifier: MIT
// The claim on an adapter that korlin-usbd (a child process, the device
// emulated by umockdev) keeps, across users and with a daemon that does not
// answer: a member of the adapter's group gets nothing of an adapter another
// user holds (neither an open nor a pipe it connects to first), such a member
// without a runtime directory or home opens a free adapter, and a stopped
// daemon fails the open within about a second. Two programs opening at once
// run through korlin-usbd too, with the library's own claim tests
// (tests/library/posix/claim_test.cpp in library_usb_tests). The other user
// is "nobody" in the daemon's group, which needs root.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "korlin.h"
#include "sim/device_model.h"
#include "tests/support/posix/program.h"
#include "tests/support/test_records.h"
#include "tests/tools/process.h"
#include "tests/usbd/emulated_usb.h"

namespace korlin::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGroup = "plugdev";

class UsbClaim : public ::testing::Test {
 protected:
  // Named before the test bed starts umockdev's threads.
  static void SetUpTestSuite() { ProcessDeviceRoot(); }
  void SetUp() override {
    ASSERT_FALSE(root.empty());
    std::filesystem::create_directories(root);
    ::chmod(root.c_str(), 0755);  // others may pass through to the adapter
    sim::AdapterOptions options;
    options.serialNumber = "USBCLAIM";
    model = std::make_unique<sim::Adapter>(options);
    link = std::make_unique<UsbHostLink>(bed, "1-20", *model, UsbHostLink::AdapterEndpoints(),
                                         root + "/usb-1-20");
    model->Attach(link.get());
    link->Plug();
    daemon = StartUsbd(root, {"--group", kGroup});
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(root + "/usb-1-20/control") &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(std::filesystem::exists(root + "/usb-1-20/control")) << daemon->Err();
  }
  void TearDown() override {
    VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0);
    VCI_ClearBuffer(KORLIN_DEVICE_TYPE, 0, 0);
    if (daemon) {
      daemon->Signal(SIGCONT);
      daemon->Signal(SIGTERM);
      daemon->Wait(10);
    }
    link->Unplug();
    std::filesystem::remove_all(root);
  }

  // What runs a program as nobody, a member of the daemon's group.
  static std::vector<std::string> AsGroupMember() {
    const group* g = ::getgrnam(kGroup);
    return AsNobody({g != nullptr ? static_cast<unsigned>(g->gr_gid) : 0u});
  }
  bool CanActAsAGroupMember() const { return ::geteuid() == 0 && ::getgrnam(kGroup) != nullptr; }

  UsbTestbed bed;
  const std::string root = ProcessDeviceRoot();
  std::unique_ptr<sim::Adapter> model;
  std::unique_ptr<UsbHostLink> link;
  std::unique_ptr<tools::testing::Process> daemon;
};

// Stopped with SIGSTOP, the daemon takes connections into its backlog and
// answers nothing: the open fails after the claim's wait, and works once
// the daemon runs again.
TEST_F(UsbClaim, AStoppedDaemonFailsTheOpenWithinAboutASecond) {
  daemon->Signal(SIGSTOP);
  std::uint32_t opened = 1;
  const auto start = std::chrono::steady_clock::now();
  opened = VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_EQ(opened, 0u);
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 1600);
  daemon->Signal(SIGCONT);
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u) << daemon->Err();
  BoardInfo info{};
  EXPECT_EQ(VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info), 1u);
}

// The adapter this user holds: a member of its group neither opens it nor
// gets anything from a pipe it connects to, and this user's device goes on
// receiving its frames.
TEST_F(UsbClaim, AGroupMemberGetsNothingOfAnAdapterAnotherUserHolds) {
  if (!CanActAsAGroupMember()) GTEST_SKIP() << "needs root and the group " << kGroup;
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u) << daemon->Err();
  ASSERT_TRUE(link->WaitForInUrbs(0x82, 1, 10000)) << daemon->Err();
  const ChannelConfig config = TestConfig();
  ASSERT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, 0, &config), 1u);
  ASSERT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  Program member(ClaimProgram({"open"}, AsGroupMember()));
  member.Send('g');
  EXPECT_EQ(member.Receive(), '0');
  member.Send('c');
  EXPECT_EQ(member.Wait(), 0);
  Program squatter(ClaimProgram({"connect", root + "/usb-1-20/PIPE02"}, AsGroupMember()));
  EXPECT_EQ(squatter.Receive(), 'y');
  EXPECT_EQ(squatter.Receive(), 'c');  // connected, and closed at once
  sim::BusFrame frame;
  frame.id = 0x321;
  model->DeliverFrame(0, frame);
  CanFrame received{};
  EXPECT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, &received, 1, 5000), 1u);
  EXPECT_EQ(received.canId, 0x321u);
}

// A member of the group with no runtime directory and a home that does not
// exist (a service account) opens a free adapter.
TEST_F(UsbClaim, AGroupMemberWithoutRuntimeDirectoryOrHomeOpensAFreeAdapter) {
  if (!CanActAsAGroupMember()) GTEST_SKIP() << "needs root and the group " << kGroup;
  struct stat status {};
  if (::stat("/run/user/65534", &status) == 0) GTEST_SKIP() << "nobody has a runtime directory";
  EXPECT_EQ(OpenAsServiceAccount(AsGroupMember()), "1w0");
}

}  // namespace
}  // namespace korlin::test
