// SPDX-License-Identifier: MIT
// The claim on a device index across users, and with a driver that does
// not answer: another user's open of an adapter it holds is refused, a user
// without a runtime directory or home opens a free adapter, and a stopped
// driver fails the open within about a second. korlin-sim runs as a daemon
// here (korlin-usbd in tests/usbd); the other user is "nobody", which needs
// root, and its program korlin-claim-program.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "device_directory/adapter_claim.h"
#include "tests/library/sim_fixture.h"
#include "tests/platform/posix/socket_peer.h"
#include "tests/support/posix/program.h"

namespace korlin::test {
namespace {

constexpr uid_t kNobody = 65534;

// korlin-sim with one adapter in a device root of the test's own, which the
// library of this process and of the programs it starts uses; as nobody
// when `prefix` says so (the root is then nobody's).
class SimDaemon {
 public:
  explicit SimDaemon(const std::vector<std::string>& prefix = {}) {
    if (!prefix.empty() && ::chown(root_.path().c_str(), kNobody, kNobody) != 0) return;
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {KORLIN_SIM_DAEMON, "--dir", root_.path(), "--adapters", "1"});
    daemon_ = std::make_unique<Program>(argv);
    ::setenv("KORLIN_DEVICE_DIR", root_.path().c_str(), 1);
    for (int i = 0; i < 2000 && !published_; ++i) {
      published_ = Ask().outcome == device_directory::ClaimOutcome::kGranted;
      if (!published_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~SimDaemon() {
    ::unsetenv("KORLIN_DEVICE_DIR");
    if (daemon_) {
      daemon_->Signal(SIGCONT);
      daemon_->Signal(SIGTERM);
      daemon_->Wait();
    }
  }
  bool published() const { return published_; }
  Program& process() { return *daemon_; }
  // The query request to its adapter.
  device_directory::ClaimReply Ask() const {
    return device_directory::RequestClaim(root_.path() + "/sim00", device_directory::kQueryRequest);
  }

 private:
  testing::TempDir root_;
  std::unique_ptr<Program> daemon_;
  bool published_ = false;
};

// A driver stopped with SIGSTOP takes connections into its backlog and
// answers nothing: the open fails after the claim's wait of a second
// rather than returning a device nobody serves, and works once the driver
// runs again.
TEST(StoppedDriver, FailsTheOpenWithinAboutASecond) {
  SimDaemon sim;
  ASSERT_TRUE(sim.published());
  sim.process().Signal(SIGSTOP);
  std::uint32_t opened = 1;
  const long long ms = ElapsedMs([&] { opened = VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0); });
  EXPECT_EQ(opened, 0u);
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 1600);
  sim.process().Signal(SIGCONT);
  EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);
}

class OtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  }
};

// The adapter another user holds (its korlin-sim, its program): this user's
// open returns 0 and the holder's device goes on working (once, this user's
// claim was its own and its open returned 1 for pipes the driver then
// closed).
TEST_F(OtherUser, OpenOfAnAdapterAnotherUserHoldsIsRefused) {
  SimDaemon sim(AsNobody());
  ASSERT_TRUE(sim.published());
  Program holder(ClaimProgram({"open"}, AsNobody()));
  holder.Send('g');
  ASSERT_EQ(holder.Receive(), '1');
  EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 0u);
  const device_directory::ClaimReply query = sim.Ask();
  EXPECT_EQ(query.outcome, device_directory::ClaimOutcome::kBusy);
  EXPECT_EQ(query.answer.pid, static_cast<std::uint32_t>(holder.pid()));
  EXPECT_EQ(query.answer.uid, kNobody);
  holder.Send('c');
  EXPECT_EQ(holder.Receive(), 'w');
  EXPECT_EQ(holder.Wait(), 0);
}

// A service account: no runtime directory, no /run/user/<uid>, a home that
// does not exist. It opens a free adapter (once, every open of such a user
// failed at once for want of a place for its claim file).
TEST_F(OtherUser, UserWithoutRuntimeDirectoryOrHomeOpensAFreeAdapter) {
  struct stat status {};
  if (::stat("/run/user/65534", &status) == 0) GTEST_SKIP() << "nobody has a runtime directory";
  SimDaemon sim(AsNobody());
  ASSERT_TRUE(sim.published());
  EXPECT_EQ(OpenAsServiceAccount(AsNobody()), "1w0");
}

}  // namespace
}  // namespace korlin::test
