// The claim on a device index across users, and with a driver that does
// not answer: another user's open of an adapter it holds is refused, a user
// without a runtime directory or home opens a free adapter, and a stopped
// driver fails the open within about a second. korlin-sim here (korlin-usbd
// in tests/usbd); the other user is "nobody", which needs root.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "device_directory/adapter_claim.h"
#include "sim/posix/device_directory.h"
#include "sim/simulator.h"
#include "tests/library/sim_fixture.h"
#include "tests/platform/posix/socket_peer.h"
#include "tests/support/posix/forked_child.h"

namespace korlin::test {
namespace {

constexpr uid_t kNobody = 65534;

char Result(bool ok) { return ok ? '1' : '0'; }

// A driver stopped with SIGSTOP takes connections into its backlog and
// answers nothing: the open fails after the claim's wait of a second
// rather than returning a device nobody serves, and works once the driver
// runs again.
TEST(StoppedDriver, FailsTheOpenWithinAboutASecond) {
  testing::TempDir root;
  ForkedChild driver([&root](ByteLink&) {
    const char* argv[] = {KORLIN_SIM_DAEMON, "--dir", root.path().c_str(),
                          "--adapters",      "1",     nullptr};
    ::execv(argv[0], const_cast<char**>(argv));
  });
  ::setenv("KORLIN_DEVICE_DIR", root.path().c_str(), 1);
  const std::string adapter = root.path() + "/sim00";
  bool published = false;
  for (int i = 0; i < 1000 && !published; ++i) {
    published = device_directory::RequestClaim(adapter, device_directory::kQueryRequest).outcome ==
                device_directory::ClaimOutcome::kGranted;
    if (!published) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(published);
  ::kill(driver.pid(), SIGSTOP);
  std::uint32_t opened = 1;
  const long long ms = ElapsedMs([&] { opened = VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0); });
  EXPECT_EQ(opened, 0u);
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 1600);
  ::kill(driver.pid(), SIGCONT);
  EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);
  ::kill(driver.pid(), SIGTERM);
  driver.Wait();
  ::unsetenv("KORLIN_DEVICE_DIR");
}

// Another user, "nobody", with a device root and adapter of its own: in a
// forked child that becomes nobody, a korlin-sim adapter and, on 'o', an
// open of it; on 'c', whether its device still works and was asked for
// exactly one control request (its own open's), then the close.
class OtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_EQ(::chown(root_.path().c_str(), kNobody, kNobody), 0);
    ::setenv("KORLIN_DEVICE_DIR", root_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KORLIN_DEVICE_DIR"); }

  // Runs `prepare` as nobody, then serves one adapter and opens it on cue.
  template <class Prepare>
  std::unique_ptr<ForkedChild> Nobody(Prepare prepare) {
    const std::string root = root_.path();
    return std::make_unique<ForkedChild>([root, prepare](ByteLink& link) {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return link.Send('u');
      prepare();
      sim::Simulator simulator(sim::DeviceDirectory::Open(root));
      sim::Adapter* adapter = simulator.AddAdapter();
      if (adapter == nullptr) return link.Send('s');
      link.Send('p');
      if (link.Receive() != 'o') return;
      const bool opened = VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0) == 1;
      link.Send(Result(opened));
      if (link.Receive() != 'c' || !opened) return;
      BoardInfo info{};
      const bool works = VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0) == 1 &&
                         VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info) == 1 &&
                         adapter->ControlRequests() == 1;
      link.Send(works ? 'w' : 'x');
      VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0);
    });
  }

  testing::TempDir root_;
};

// The adapter another user holds: this user's open returns 0 and the
// holder's device goes on working (once, this user's claim was its own and
// its open returned 1 for pipes the driver then closed).
TEST_F(OtherUser, OpenOfAnAdapterAnotherUserHoldsIsRefused) {
  auto holder = Nobody([] {});
  ASSERT_EQ(holder->Receive(), 'p');
  holder->Send('o');
  ASSERT_EQ(holder->Receive(), '1');
  EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 0u);
  const device_directory::ClaimReply query =
      device_directory::RequestClaim(root_.path() + "/sim00", device_directory::kQueryRequest);
  EXPECT_EQ(query.outcome, device_directory::ClaimOutcome::kBusy);
  EXPECT_EQ(query.answer.pid, static_cast<std::uint32_t>(holder->pid()));
  EXPECT_EQ(query.answer.uid, kNobody);
  holder->Send('c');
  EXPECT_EQ(holder->Receive(), 'w');
  EXPECT_EQ(holder->Wait(), 0);
}

// A service account: no runtime directory, no /run/user/<uid>, a home that
// does not exist. It opens a free adapter (once, every open of such a user
// failed at once for want of a place for its claim file).
TEST_F(OtherUser, UserWithoutRuntimeDirectoryOrHomeOpensAFreeAdapter) {
  struct stat status {};
  if (::stat("/run/user/65534", &status) == 0) GTEST_SKIP() << "nobody has a runtime directory";
  auto service = Nobody([] {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("HOME", "/nonexistent", 1);
  });
  ASSERT_EQ(service->Receive(), 'p');
  service->Send('o');
  EXPECT_EQ(service->Receive(), '1');
  service->Send('c');
  EXPECT_EQ(service->Receive(), 'w');
  EXPECT_EQ(service->Wait(), 0);
}

}  // namespace
}  // namespace korlin::test
