// SPDX-License-Identifier: MIT

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "tests/library/sim_fixture.h"
#include "tests/support/asleep.h"
#include "tests/support/endless_receive.h"

namespace korlin::test {
namespace {

using sim::PipeRole;

class OpenClose : public SimDevices {
 protected:
  // Device 0 on `adapter`, started, with one frame queued on channel 0, is
  // unplugged while a receive waits on channel 1. Returns once the library has
  // noticed the loss (a failed command alone says nothing: a close would still
  // find the device open).
  void UnplugWithAFrameQueued(sim::Adapter& adapter) {
    OpenAndStart(0, 0);
    EndlessReceive wait(0);
    ASSERT_TRUE(wait.asleep());  // a loss before the wait would end nothing
    sim::BusFrame frame;
    frame.id = 0x7;
    adapter.DeliverFrame(0, frame);
    ASSERT_TRUE(AwaitQueued(0, 1));
    adapter.Unplug();
    ASSERT_TRUE(wait.AwaitEnd());
  }
};

TEST_F(OpenClose, SecondOpenIsRefusedAndTheFirstStaysOpen) {
  AddAdapter("a");
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 0u);
  EXPECT_FALSE(ClaimIsFree(0));
  EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0), 1u);  // its threads still run
  EXPECT_EQ(adapters[0].adapter->ControlRequests(),
            HostSystem::kControlRequestReachesAdapter ? 1u : 0u);
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 0u);
  EXPECT_TRUE(ClaimIsFree(0));
}

TEST_F(OpenClose, NoAdapterForTheIndexLeavesNoClaim) {
  AddAdapter("a");
  EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 3, 0), 0u);
  EXPECT_TRUE(ClaimIsFree(3));
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 3), 0u);
  EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 32, 0), 0u);
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 32), 0u);
}

TEST_F(OpenClose, MissingFrameInPipeFailsTheOpenAndReleasesTheRest) {
  AddAdapter("a");
  RemovePipe(0, PipeRole::kFramesIn);
  EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 0u);
  EXPECT_TRUE(ClaimIsFree(0));
  EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0), 0u);  // no pipe kept open
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 0u);
}

TEST_F(OpenClose, ArgumentsOtherThanTheIndexDoNotMatter) {
  AddAdapter("a");
  for (uint32_t type : {0u, 4u, 0xFFFFFFFFu}) {
    ASSERT_EQ(VCI_OpenDevice(type, 0, 12345), 1u) << type;
    ASSERT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);
  }
}

TEST_F(OpenClose, CloseResetsChannelZeroOnly) {
  AddAdapter("a");
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  adapters[0].adapter->ClearRecorded();
  ASSERT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);
  EXPECT_EQ(Sent(0, PipeRole::kCommands), (std::vector<std::string>{"12 0F 12 00 00"}));
}

// The dispatcher runs until both resets of a type-4 close are answered, so
// an answering adapter's close takes milliseconds and records nothing.
TEST_F(OpenClose, TypeFourCloseResetsBothChannelsAndBothAreAnswered) {
  AddAdapter("a");
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  adapters[0].adapter->ClearRecorded();
  ErrorInfo error{};
  VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, 1, &error);
  const auto ms = ElapsedMs([] { EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE, 0), 1u); });
  EXPECT_LT(ms, 500);
  EXPECT_EQ(Sent(0, PipeRole::kCommands),
            (std::vector<std::string>{"12 0F 12 00 00", "12 0F 12 00 10"}));
  for (std::uint32_t channel : {0u, 1u}) {
    VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, channel, &error);
    EXPECT_EQ(error.code, 0u) << channel;
  }
}

// The claim is let go only once the adapter is: a program that opens the
// index while a close waits for its resets is refused, rather than handed
// pipes that the adapter still holds for this program (a driver takes one
// host a pipe, and would close the newcomer's at once).
TEST_F(OpenClose, ClaimIsHeldUntilTheAdapterIsLetGo) {
  sim::Adapter& adapter = AddOpenAdapter("a");
  // Unanswered, the reset holds the close for its whole wait (1000 ms).
  adapter.SetReplyFault(sim::kResetChannel, sim::ReplyFault{sim::ReplyFaultKind::kDrop});
  std::thread closer([] { EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u); });
  EXPECT_TRUE(adapter.WaitForRecorded(PipeRole::kCommands, 1, std::chrono::seconds(5)));
  EXPECT_FALSE(ClaimIsFree(0));
  closer.join();
  EXPECT_TRUE(ClaimIsFree(0));
}

TEST_F(OpenClose, DataFramesOutliveCloseStatusFramesDoNot) {
  sim::Adapter& adapter = AddAdapter("a");
  OpenAndStart(0, 0);
  sim::BusFrame frame;
  frame.id = 0x55;
  frame.dlc = 1;
  adapter.DeliverFrame(0, frame);
  adapter.InjectStatus(0, sim::kStatusErrorWarning);
  ASSERT_TRUE(AwaitQueued(0, 1));
  ASSERT_EQ(VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  ASSERT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);
  EXPECT_EQ(VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  std::uint8_t status[sizeof(CanFrame)];
  EXPECT_EQ(VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_STATUS_FRAME, status), 0u);
  CanFrame received{};
  ASSERT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, &received, 1, 0), 1u);
  EXPECT_EQ(received.canId, 0x55u);
  EXPECT_EQ(received.hasTimestamp, 1);
  EXPECT_EQ(received.statusCode, 0);
}

TEST_F(OpenClose, LostAdapterIsReleasedUntilClosedThenOpensAgain) {
  sim::Adapter& adapter = AddAdapter("a");
  ASSERT_NO_FATAL_FAILURE(UnplugWithAFrameQueued(adapter));
  // Commands then fail without waiting.
  EXPECT_LT(ElapsedMs([] { EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0), 0u); }), 500);
  EXPECT_EQ(VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, 0, 0), 1u);  // what was queued stays
  adapter.Replug();
  EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 0u);              // the claim is still held
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 0u);  // releases it
  EXPECT_TRUE(ClaimIsFree(0));
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);
}

// A receive that waits without limit is ended by a close on another thread;
// the frames queued before the close stay for later.
TEST_F(OpenClose, CloseEndsEveryReceiveWait) {
  AddAdapter("a");
  OpenAndStart(0, 0);
  std::vector<std::thread> waiters;
  std::atomic<int> ended{0};
  std::atomic<std::int64_t> ids[4] = {};
  for (std::uint32_t wait : {0xFFFFFFFFu, 0xFFFFFFFEu}) {
    for (std::uint32_t channel : {0u, 1u}) {
      std::atomic<std::int64_t>* id = &ids[waiters.size()];
      waiters.emplace_back([&, id, wait, channel] {
        id->store(ThisThreadId());
        CanFrame frame;
        EXPECT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 0, channel, &frame, 1, wait), 0u);
        ++ended;
      });
    }
  }
  for (auto& id : ids) {
    while (id.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(AwaitAsleep(id.load()));  // a close before the wait would end nothing
  }
  EXPECT_EQ(ended.load(), 0);
  const auto ms = ElapsedMs([&] {
    ASSERT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);
    for (auto& waiter : waiters) waiter.join();
  });
  EXPECT_LT(ms, 1000);
  // Later waits wait as usual.
  CanFrame frame;
  EXPECT_GE(
      ElapsedMs([&] { EXPECT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, &frame, 1, 100), 0u); }), 90);
}

TEST_F(OpenClose, LossEndsEveryReceiveWaitAndKeepsTheQueuedFrames) {
  sim::Adapter& adapter = AddAdapter("a");
  ASSERT_NO_FATAL_FAILURE(UnplugWithAFrameQueued(adapter));
  EXPECT_EQ(VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 0u);
}

#ifndef _WIN32
// While it lives, the process can open no more descriptors.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(highest + 1);
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int fd; (fd = dup(0)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorsExhausted() {
    for (int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// A second open of an open index whose claim cannot be made (no descriptor
// left) leaves the open device as it was.
TEST_F(OpenClose, FailedSecondOpenTouchesNothingOfTheOpenDevice) {
  AddAdapter("a");
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  {
    // No descriptor left: the claim of a second open cannot be made.
    DescriptorsExhausted exhausted;
    EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 0u);
  }
  BoardInfo info{};
  EXPECT_LT(ElapsedMs([&] { EXPECT_EQ(VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info), 1u); }),
            500);
  EXPECT_FALSE(ClaimIsFree(0));
  EXPECT_LT(ElapsedMs([] { EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u); }),
            500);
  EXPECT_TRUE(ClaimIsFree(0));
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);
}
#endif

TEST_F(OpenClose, AnAdapterKeepsItsIndexWhileAnotherComesAndGoes) {
  AddAdapter("b");
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u);  // "b" takes index 0
  AddAdapter("a");  // sorts first, takes the next free index
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 1, 0), 1u);
  BoardInfo info{};
  adapters[0].adapter->SetSerialNumber("SERIAL-B");
  ASSERT_EQ(VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info), 1u);
  EXPECT_STREQ(info.serialNumber, "SERIAL-B");
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 1), 1u);
}

}  // namespace
}  // namespace korlin::test
