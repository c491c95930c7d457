// SPDX-License-Identifier: MIT
// The claim on a device index across programs, as the adapter's driver
// keeps it (korlin-sim here, korlin-usbd in tests/usbd): exactly one of two
// programs that open at once gets the adapter and the other touches
// nothing; a program that connects to a pipe first gets nothing; a holder
// that is killed leaves nothing behind. The other programs are
// korlin-claim-program (tests/support/posix/claim_program.cpp).
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tests/library/sim_fixture.h"
#include "tests/platform/posix/socket_peer.h"
#include "tests/support/posix/program.h"

namespace korlin::test {
namespace {

using sim::PipeRole;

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
    std::unique_ptr<Program> child[2];
    for (int i = 0; i < 2; ++i) {
      child[i] = std::make_unique<Program>(
          ClaimProgram({"open"}), std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime[i].path()});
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
  Program holder(ClaimProgram({"open"}), {"XDG_RUNTIME_DIR=" + runtimePath, "HOME=" + homePath});
  holder.Send('g');
  ASSERT_EQ(holder.Receive(), '1');
  EXPECT_FALSE(ClaimIsFree(0));
  EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 0u);
  holder.Signal(SIGKILL);
  holder.Wait();
  EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);
  for (const std::string& dir : {runtimePath, homePath}) {
    EXPECT_EQ(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator())
        << dir;
  }
}

// A child that the holder forks (without exec) keeps copies of the
// holder's descriptors, the claim's connection among them: the holder's
// close still ends the claim, and its next open gets the adapter while the
// child lives.
TEST_F(Claims, CloseEndsTheClaimThoughAForkedChildKeepsItsConnection) {
  AddAdapter("a");
  Program holder(ClaimProgram({"fork"}));
  holder.Send('g');
  EXPECT_EQ(holder.Receive(), '1');
  EXPECT_EQ(holder.Wait(), 0);
}

// A program that connects to PIPE02 before anybody opened the adapter gets
// nothing (the driver closes it at once), and the open that follows gets
// the frames.
TEST_F(Claims, PipeSquatterGetsNothingAndTheOpenGetsItsFrames) {
  sim::Adapter& adapter = AddAdapter("a");
  const std::string pipe = adapters[0].link->Path() + "/PIPE02";
  Program squatter(ClaimProgram({"connect", pipe}));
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
