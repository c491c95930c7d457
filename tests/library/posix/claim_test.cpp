// The claim on a device index across programs, as the adapter's driver
// keeps it (korlin-sim here, korlin-usbd in tests/usbd): exactly one of two
// programs that open at once gets the adapter and the other touches
// nothing; a program that connects to a pipe first gets nothing; a holder
// that is killed leaves nothing behind. The other programs are forked
// children of the test.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tests/library/sim_fixture.h"
#include "tests/platform/posix/socket_peer.h"
#include "tests/support/posix/forked_child.h"

namespace korlin::test {
namespace {

using sim::PipeRole;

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
    if (HostSystem::kControlRequestReachesAdapter) {
      EXPECT_EQ(adapter.ControlRequests(), requests + 1);  // the winner's alone
    }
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

}  // namespace
}  // namespace korlin::test
