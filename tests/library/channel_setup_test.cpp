// SPDX-License-Identifier: MIT

#include <thread>

#include "tests/library/sim_fixture.h"

namespace korlin::test {
namespace {

using sim::PipeRole;
using sim::ReplyFault;
using sim::ReplyFaultKind;

class ChannelSetup : public SimDevices {
 protected:
  void SetUp() override {
    SimDevices::SetUp();
    adapter = &AddOpenAdapter("a");
  }
  std::uint32_t LastError(std::uint32_t ch) {
    ErrorInfo error{};
    VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, ch, &error);
    return error.code;
  }
  sim::Adapter* adapter = nullptr;
};

TEST_F(ChannelSetup, InitSendsTimingAndFilterThenRefreshesBoardInformation) {
  const ChannelConfig config = TestConfig({.acceptCode = 0x80000000, .workMode = 1});
  ASSERT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, 1, &config), 1u);
  EXPECT_EQ(Sent(0, PipeRole::kCommands),
            (std::vector<std::string>{"12 03 04 00 90 00 1C",
                                      "12 04 0A 00 50 80 00 00 00 FF FF FF FF", "12 01 01 00",
                                      "12 12 01 00", "12 13 01 00", "12 14 01 00", "12 15 01 00"}));
}

TEST_F(ChannelSetup, StartAndResetSendTheirPackets) {
  ASSERT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 1), 1u);
  ASSERT_EQ(VCI_ResetCAN(KORLIN_DEVICE_TYPE, 0, 1), 1u);
  EXPECT_EQ(Sent(0, PipeRole::kCommands),
            (std::vector<std::string>{"12 0E 02 00 10", "12 0F 12 00 10"}));
}

TEST_F(ChannelSetup, UnansweredTimingCostsAWaitButNotTheCall) {
  adapter->SetReplyFault(sim::kSetBitTiming, ReplyFault{ReplyFaultKind::kDrop});
  const ChannelConfig config = TestConfig();
  const auto ms = ElapsedMs([&] { EXPECT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, 0, &config), 1u); });
  EXPECT_GE(ms, 900);
  EXPECT_EQ(LastError(0), 0u);
}

TEST_F(ChannelSetup, UnansweredFilterFailsTheCallAndKeepsBoardInformation) {
  adapter->SetReplyFault(sim::kSetFilter, ReplyFault{ReplyFaultKind::kDrop});
  const ChannelConfig config = TestConfig();
  EXPECT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, 0, &config), 0u);
  EXPECT_EQ(LastError(0), KORLIN_ERR_COMMAND_FAILED);
  EXPECT_EQ(LastError(1), 0u);
  EXPECT_EQ(Sent(0, PipeRole::kCommands).size(), 2u);  // no board refresh
}

TEST_F(ChannelSetup, SpoiledStartReplyCountsAsNone) {
  adapter->SetReplyFault(sim::kStartChannel, ReplyFault{ReplyFaultKind::kSpoil});
  EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0), 0u);
  EXPECT_EQ(LastError(0), KORLIN_ERR_COMMAND_FAILED);
}

// A reply that comes after its sender gave up answers nobody: the next
// exchange of its kind waits for a reply of its own.
TEST_F(ChannelSetup, LateReplyDoesNotAnswerTheNextCommandOfItsKind) {
  adapter->SetReplyFault(sim::kStartChannel, ReplyFault{ReplyFaultKind::kDelay, 1300, 1});
  EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0), 0u);  // gave up after 1000 ms
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  adapter->SetReplyFault(sim::kStartChannel, ReplyFault{ReplyFaultKind::kDrop});
  EXPECT_GE(ElapsedMs([] { EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0), 0u); }), 900);
  EXPECT_EQ(LastError(0), KORLIN_ERR_COMMAND_FAILED);
}

// The timing and the filter are answered on one event: a late answer to the
// timing does not stand in for the filter's.
TEST_F(ChannelSetup, LateTimingReplyDoesNotAnswerTheFilter) {
  adapter->SetReplyFault(sim::kSetBitTiming, ReplyFault{ReplyFaultKind::kDelay, 1200, 1});
  adapter->SetReplyFault(sim::kSetFilter, ReplyFault{ReplyFaultKind::kDrop});
  const ChannelConfig config = TestConfig();
  EXPECT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, 0, &config), 0u);
  EXPECT_EQ(LastError(0), KORLIN_ERR_COMMAND_FAILED);
}

TEST_F(ChannelSetup, CommandsOnADeviceThatIsNotOpenFailAtOnce) {
  ASSERT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);
  const ChannelConfig config = TestConfig();
  EXPECT_LT(ElapsedMs([&] {
              EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 1), 0u);
              EXPECT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, 1, &config), 0u);
              EXPECT_EQ(VCI_ResetCAN(KORLIN_DEVICE_TYPE, 0, 1), 0u);
            }),
            500);
  EXPECT_EQ(LastError(1), KORLIN_ERR_COMMAND_FAILED);
  EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 5, 0), 0u);
}

TEST_F(ChannelSetup, BadArgumentsAreRefused) {
  EXPECT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, 0, nullptr), 0u);
  const ChannelConfig config = TestConfig();
  EXPECT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, 4, &config), 0u);
  EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 16), 0u);
  EXPECT_EQ(VCI_ResetCAN(KORLIN_DEVICE_TYPE, 99, 0), 0u);
  EXPECT_TRUE(Sent(0, PipeRole::kCommands).empty());
}

}  // namespace
}  // namespace korlin::test
