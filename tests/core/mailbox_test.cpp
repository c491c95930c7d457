#include "dll/command/mailbox.h"

#include <gtest/gtest.h>

#include <cstring>

namespace korlin {
namespace {

// A reply carries its command's marker and code; its status byte is the
// success bit and 1 + the number of its data bytes (from byte 4).
constexpr std::uint8_t kReplyMarker = kCommandMarker;
constexpr std::uint8_t kNoData = kReplySuccess | 1;
constexpr std::uint8_t kOneDataByte = kReplySuccess | 2;

// A slot with its reply events, as an open device has them, but no threads.
class MailboxTest : public ::testing::Test {
 protected:
  DeviceSlot& slot = *SlotFor(31);

  void SetUp() override {
    for (auto& event : slot.replyEvent) event.Reset(platform::NewEvent(/*manualReset=*/false));
  }
  void TearDown() override {
    for (auto& event : slot.replyEvent) event.Reset();
  }

  void Dispatch(std::initializer_list<std::uint8_t> head) {
    std::uint8_t packet[kReplySize] = {};
    std::uint8_t i = 0;
    for (std::uint8_t b : head) packet[i++] = b;
    for (; i < kReplySize; ++i) packet[i] = i;
    DispatchReply(slot, packet);
  }
  // The indices of the events that are signalled now (consuming them).
  std::vector<std::uint32_t> Signalled() {
    std::vector<std::uint32_t> out;
    for (std::uint32_t k = 0; k < kReplyEvents; ++k) {
      if (AwaitReply(slot, static_cast<ReplyEvent>(k), nullptr, 0)) out.push_back(k);
    }
    return out;
  }
};

TEST_F(MailboxTest, SuccessfulRepliesSignalTheEventOfTheirKind) {
  struct {
    CommandCode code;
    ReplyEvent event;
  } const routes[] = {
      {kReadHardwareVersion, kBoardReply},   {kSetBitTiming, kFilterReply},
      {kSetAcceptanceFilter, kFilterReply},  {kReadBusStatistics, kStatisticsReply},
      {kReadMemory, kMemoryReadReply},       {kWriteMemory, kMemoryWriteReply},
      {kWriteRegister, kRegisterWriteReply}, {kReadRegister, kRegisterReply},
      {kStartChannel, kStartReply},          {kResetChannel, kResetReply},
      {kUnsentCommand, kUnsentCommandReply}, {kReadFirmwareVersion, kBoardReply},
      {kReadChannelCount, kBoardReply},      {kReadSerialNumber, kBoardReply},
      {kReadHardwareType, kBoardReply},
  };
  for (const auto& route : routes) {
    Dispatch({kReplyMarker, route.code, kNoData});
    EXPECT_EQ(Signalled(), std::vector<std::uint32_t>{route.event}) << int(route.code);
  }
}

TEST_F(MailboxTest, DiscardedRepliesSignalNothing) {
  const std::uint8_t unrouted[] = {0, 2, 5, 9, 10, 11, 16, 22, 0xFF};
  for (std::uint8_t code : unrouted) {
    Dispatch({kReplyMarker, code, kNoData});
    EXPECT_TRUE(Signalled().empty()) << int(code);
  }
  Dispatch({kReplyMarker, kStartChannel, kNoData & ~kReplySuccess});
  EXPECT_TRUE(Signalled().empty());
  Dispatch({kAckMarker, 2, 3});  // acknowledgement for a channel that does not exist
  EXPECT_TRUE(Signalled().empty());
}

TEST_F(MailboxTest, AcknowledgementsAreFiledPerChannelWhateverTheirStatusByte) {
  Dispatch({kAckMarker, 1, 0x02});
  std::uint8_t reply[kReplySize] = {};
  ASSERT_TRUE(AwaitReply(slot, AckReplyFor(1), reply, 0));
  EXPECT_EQ(reply[0], kAckMarker);
  EXPECT_EQ(reply[2], 0x02);
  EXPECT_FALSE(AwaitReply(slot, kAckChannel0, reply, 0));
}

TEST_F(MailboxTest, CopiedRepliesReachTheBufferOthersLeaveItAlone) {
  Dispatch({kReplyMarker, kReadRegister, kOneDataByte, 0, 0x60});
  std::uint8_t reply[kReplySize] = {};
  ASSERT_TRUE(AwaitReply(slot, kRegisterReply, reply, 0));
  EXPECT_EQ(reply[4], 0x60);

  Dispatch({kReplyMarker, kStartChannel, kNoData});
  std::uint8_t untouched[kReplySize];
  std::memset(untouched, 0xAB, sizeof untouched);
  ASSERT_TRUE(AwaitReply(slot, kStartReply, untouched, 0));
  for (std::uint8_t b : untouched) EXPECT_EQ(b, 0xAB);
}

TEST_F(MailboxTest, ALateReplySatisfiesTheNextWaitAtOnce) {
  EXPECT_FALSE(AwaitReply(slot, kRegisterReply, nullptr, 20));  // the sender gave up
  Dispatch({kReplyMarker, kReadRegister, kOneDataByte, 0, 0x42});
  std::uint8_t reply[kReplySize] = {};
  EXPECT_TRUE(AwaitReply(slot, kRegisterReply, reply, 0));
  EXPECT_EQ(reply[4], 0x42);
}

TEST_F(MailboxTest, ExchangeOnAClosedDeviceFailsWithoutWaiting) {
  EXPECT_FALSE(ExchangeCommand(slot, MakeChannelCommand(kStartChannel, 0), kStartReply, nullptr));
  ErrorInfo& record = slot.channel[1].error;
  record = ErrorInfo{0, {1, 2, 3}, 4};
  EXPECT_FALSE(LockedExchange(slot, MakeChannelCommand(kStartChannel, 1), kStartReply, nullptr, 1));
  EXPECT_EQ(record.code, KORLIN_ERR_COMMAND_FAILED);
  EXPECT_EQ(record.detailBytes[2], 3);
  EXPECT_EQ(record.detailByte, 4);
}

}  // namespace
}  // namespace korlin
