// The claim on a device index across programs and users, as the adapter's
// driver keeps it: exactly one of two programs that open at once gets the
// adapter and the other touches nothing; another user's open is refused; a
// program that connects to a pipe first gets nothing; a user without a
// runtime directory or home opens a free adapter; and a stopped driver
// fails the open within about a second. The other programs are forked
// children of the test, and the other user is "nobody", which needs root.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "device_directory/adapter_claim.h"
#include "sim/posix/device_directory.h"
#include "sim/simulator.h"
#include "tests/library/sim_fixture.h"
#include "tests/platform/posix/socket_peer.h"
#include "tests/support/posix/forked_child.h"

namespace korlin::test {
namespace {

using sim::PipeRole;

constexpr uid_t kNobody = 65534;

char Result(bool ok) { return ok ? '1' : '0'; }

// One open in a forked child: on 'g' it opens device 0 and says whether
// that worked; on 'c' an opened device starts channel 0 ('w' when it works)
// and closes.
void OpenOnCue(ByteLink& link) {
  if (link.Receive() != 'g') return;
  const bool opened = VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0) == 1;
  link.Send(Result(opened));
  if (link.Receive() != 'c' || !opened) return;
  link.Send(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0) == 1 ? 'w' : 'x');
  VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0);
}

using Claims = SimDevices;

// Two programs of one user open the same index at the same moment, each
// with a runtime directory of its own (which once gave each a claim of its
// own): in every round one gets it and works, and the other's open
// returns 0 without a control request or a pipe of its own.
TEST_F(Claims, OfTwoProgramsOpeningAtOnceExactlyOneWins) {
  sim::Adapter& adapter = AddAdapter("a");
  testing::TempDir runtime[2];
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t requests = adapter.ControlRequests();
    adapter.ClearRecorded();
    std::unique_ptr<ForkedChild> child[2];
    for (int i = 0; i < 2; ++i) {
      const std::string dir = runtime[i].path();
      child[i] = std::make_unique<ForkedChild>([dir](ByteLink& link) {
        ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        OpenOnCue(link);
      });
      ASSERT_TRUE(child[i]->started());
    }
    child[0]->Send('g');
    child[1]->Send('g');
    const char results[2] = {child[0]->Receive(), child[1]->Receive()};
    ASSERT_NE(results[0], 0);
    ASSERT_NE(results[1], 0);
    ASSERT_NE(results[0], results[1]) << "both opens returned " << results[0];
    const int winner = results[0] == '1' ? 0 : 1;
    EXPECT_EQ(adapter.ControlRequests(), requests + 1);  // the winner's alone
    EXPECT_LE(adapters[0].link->Connections(PipeRole::kCommands), 1);
    child[winner]->Send('c');
    EXPECT_EQ(child[winner]->Receive(), 'w');
    child[1 - winner]->Send('c');
    for (auto& c : child) EXPECT_EQ(c->Wait(), 0);
    // Only the winner's start and its close's reset reached the adapter.
    EXPECT_EQ(Sent(0, PipeRole::kCommands),
              (std::vector<std::string>{"12 0E 02 00 00", "12 0F 12 00 00"}));
  }
}

// The claim of a holder that is killed is free at once, and no claim ever
// leaves a file behind (claim files once piled up, one per device root and
// index, in the runtime directory or the home of every user).
TEST_F(Claims, ClaimOfAKilledHolderIsFreeAndNothingIsLeftBehind) {
  AddAdapter("a");
  testing::TempDir runtime, home;
  const std::string runtimePath = runtime.path(), homePath = home.path();
  ForkedChild holder([&](ByteLink& link) {
    ::setenv("XDG_RUNTIME_DIR", runtimePath.c_str(), 1);
    ::setenv("HOME", homePath.c_str(), 1);
    OpenOnCue(link);
  });
  holder.Send('g');
  ASSERT_EQ(holder.Receive(), '1');
  EXPECT_FALSE(ClaimIsFree(0));
  EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 0u);
  holder.Kill();
  EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);
  for (const std::string& dir : {runtimePath, homePath}) {
    EXPECT_EQ(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator())
        << dir;
  }
}

// A program that connects to PIPE02 before anybody opened the adapter gets
// nothing (the driver closes it at once), and the open that follows gets
// the frames.
TEST_F(Claims, PipeSquatterGetsNothingAndTheOpenGetsItsFrames) {
  sim::Adapter& adapter = AddAdapter("a");
  const std::string pipe = adapters[0].link->Path() + "/PIPE02";
  ForkedChild squatter([pipe](ByteLink& link) {
    testing::Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, pipe.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      link.Send('n');
      return;
    }
    link.Send('y');
    char frame[64];
    link.Send(testing::ReceiveMessage(fd.get(), frame, sizeof frame, 3000) == 0 ? 'c' : 'o');
  });
  ASSERT_EQ(squatter.Receive(), 'y');
  EXPECT_EQ(squatter.Receive(), 'c');  // closed at once, before it got anything
  OpenAndStart(0, 0);
  sim::BusFrame frame;
  frame.id = 0x123;
  adapter.DeliverFrame(0, frame);
  ASSERT_TRUE(AwaitQueued(0, 1));
  CanFrame received{};
  ASSERT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, &received, 1, 0), 1u);
  EXPECT_EQ(received.canId, 0x123u);
}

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
