// SPDX-License-Identifier: MIT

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

  // The next reply with `code` answers an exchange, as after its write.
  void Expect(std::uint8_t code) {
    platform::LockGuard guard(slot.mailboxLock);
    slot.ledger = ReplyLedger{};
    slot.ledger.Expect(code);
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

TEST_F(MailboxTest, AnswersSignalTheEventOfTheirKind) {
  struct {
    CommandCode code;
    ReplyEvent event;
  } const routes[] = {
      {kReadHardwareVersion, kBoardReply},   {kSetBitTiming, kFilterReply},
      {kSetAcceptanceFilter, kFilterReply},  {kReadBusStatistics, kStatisticsReply},
      {kReadMemory, kMemoryReadReply},       {kWriteMemory, kMemoryWriteReply},
      {kWriteRegister, kRegisterWriteReply}, {kReadRegister, kRegisterReply},
      {kStartChannel, kStartReply},          {kResetChannel, kResetReply},
      {kReadFirmwareVersion, kBoardReply},   {kReadChannelCount, kBoardReply},
      {kReadSerialNumber, kBoardReply},      {kReadHardwareType, kBoardReply},
  };
  for (const auto& route : routes) {
    Expect(route.code);
    Dispatch({kReplyMarker, route.code, kNoData});
    EXPECT_EQ(Signalled(), std::vector<std::uint32_t>{route.event}) << int(route.code);
  }
}

TEST_F(MailboxTest, DiscardedRepliesSignalNothing) {
  const std::uint8_t unrouted[] = {0, 2, 5, 9, 10, 11, 16, 22, 0xFF};
  for (std::uint8_t code : unrouted) {
    Expect(code);
    Dispatch({kReplyMarker, code, kNoData});
    EXPECT_TRUE(Signalled().empty()) << int(code);
  }
  Expect(kStartChannel);
  Dispatch({kReplyMarker, kStartChannel, kNoData & ~kReplySuccess});  // success bit clear
  EXPECT_TRUE(Signalled().empty());
  Dispatch({kReplyMarker, kStartChannel, kNoData});  // nobody waits any more
  Dispatch({kReplyMarker, kUnsentCommand, kNoData});
  EXPECT_TRUE(Signalled().empty());
  Dispatch({kAckMarker, 2, 3});  // acknowledgement for a channel that does not exist
  EXPECT_TRUE(Signalled().empty());
}

TEST_F(MailboxTest, AcknowledgementsAreFiledPerChannelWhateverTheirStatusByte) {
  // 0x02 lacks the 0x80 bit that a command reply needs; in an acknowledgement that does not
  // matter, and the byte reaches the waiter.
  Dispatch({kAckMarker, 1, 0x02});
  std::uint8_t reply[kReplySize] = {};
  ASSERT_TRUE(AwaitReply(slot, AckReplyFor(1), reply, 0));
  EXPECT_EQ(reply[0], kAckMarker);
  EXPECT_EQ(reply[2], 0x02);
  EXPECT_FALSE(AwaitReply(slot, kAckChannel0, reply, 0));
}

TEST_F(MailboxTest, CopiedRepliesReachTheBufferOthersLeaveItAlone) {
  Expect(kReadRegister);
  Dispatch({kReplyMarker, kReadRegister, kOneDataByte, 0, 0x60});
  std::uint8_t reply[kReplySize] = {};
  ASSERT_TRUE(AwaitReply(slot, kRegisterReply, reply, 0));
  EXPECT_EQ(reply[4], 0x60);

  Expect(kStartChannel);
  Dispatch({kReplyMarker, kStartChannel, kNoData});
  std::uint8_t untouched[kReplySize];
  std::memset(untouched, 0xAB, sizeof untouched);
  ASSERT_TRUE(AwaitReply(slot, kStartReply, untouched, 0));
  for (std::uint8_t b : untouched) EXPECT_EQ(b, 0xAB);
}

// The ledger's filing of replies, step by step: each row is one run of
// exchanges and replies from a fresh open.
struct LedgerStep {
  enum Op { kExpect, kReply, kRefusal, kFinish, kOwes } op;
  std::uint8_t code;  // kExpect, kReply, kRefusal, kOwes
  int expected;       // the Filing, the Ending, or (kOwes) 1 for owed; unused for kExpect
};
using Filing = ReplyLedger::Filing;
using Ending = ReplyLedger::Ending;
constexpr int F(Filing f) { return static_cast<int>(f); }
constexpr int E(Ending e) { return static_cast<int>(e); }

struct LedgerCase {
  const char* name;
  std::vector<LedgerStep> steps;
};

const LedgerCase kLedgerCases[] = {
    {"AnswerInTime",
     {{LedgerStep::kExpect, 13, 0},
      {LedgerStep::kReply, 13, F(Filing::kAnswer)},
      {LedgerStep::kFinish, 0, E(Ending::kAnswered)}}},
    // The register 13 read gave up; its reply then comes while the register
    // 14 read waits, and is not taken for that read's.
    {"LateReplyIsNotTheNextExchangesAnswer",
     {{LedgerStep::kExpect, 13, 0},
      {LedgerStep::kFinish, 0, E(Ending::kUnanswered)},
      {LedgerStep::kOwes, 13, 1},
      {LedgerStep::kExpect, 13, 0},
      {LedgerStep::kReply, 13, F(Filing::kLate)},
      {LedgerStep::kReply, 13, F(Filing::kAnswer)},
      {LedgerStep::kFinish, 0, E(Ending::kAnswered)}}},
    {"TwoLateRepliesAreBothDiscarded",
     {{LedgerStep::kExpect, 7, 0},
      {LedgerStep::kFinish, 0, E(Ending::kUnanswered)},
      {LedgerStep::kExpect, 7, 0},
      {LedgerStep::kFinish, 0, E(Ending::kUnanswered)},
      {LedgerStep::kExpect, 7, 0},
      {LedgerStep::kReply, 7, F(Filing::kLate)},
      {LedgerStep::kRefusal, 7, F(Filing::kLate)},
      {LedgerStep::kReply, 7, F(Filing::kAnswer)}}},
    // A refusal is an answer: nothing is owed after it.
    {"RefusalAnswersAndLeavesNothingOwed",
     {{LedgerStep::kExpect, 14, 0},
      {LedgerStep::kRefusal, 14, F(Filing::kRefusal)},
      {LedgerStep::kFinish, 0, E(Ending::kRefused)},
      {LedgerStep::kOwes, 14, 0},
      {LedgerStep::kReply, 14, F(Filing::kStray)}}},
    {"ReplyOfAnotherCodeIsStray",
     {{LedgerStep::kExpect, 1, 0},
      {LedgerStep::kReply, 18, F(Filing::kStray)},
      {LedgerStep::kReply, 1, F(Filing::kAnswer)},
      {LedgerStep::kReply, 1, F(Filing::kStray)}}},
    // The reply that never came: the next answer of any code proves that
    // it never will, so it costs no later exchange anything.
    {"AnswerOfAnyCodeSettlesWhatIsOwed",
     {{LedgerStep::kExpect, 13, 0},
      {LedgerStep::kFinish, 0, E(Ending::kUnanswered)},
      {LedgerStep::kExpect, 18, 0},
      {LedgerStep::kReply, 18, F(Filing::kAnswer)},
      {LedgerStep::kOwes, 13, 0},
      {LedgerStep::kExpect, 13, 0},
      {LedgerStep::kReply, 13, F(Filing::kAnswer)}}},
    {"ReplyOfAnExchangeThatEndedIsLate",
     {{LedgerStep::kExpect, 6, 0},
      {LedgerStep::kFinish, 0, E(Ending::kUnanswered)},
      {LedgerStep::kReply, 6, F(Filing::kLate)},
      {LedgerStep::kOwes, 6, 0}}},
};

TEST(ReplyLedger, FilesEachReplyForItsOwnExchangeOnly) {
  for (const LedgerCase& c : kLedgerCases) {
    SCOPED_TRACE(c.name);
    ReplyLedger ledger;
    int step = 0;
    for (const LedgerStep& s : c.steps) {
      SCOPED_TRACE(step++);
      switch (s.op) {
        case LedgerStep::kExpect:
          ledger.Expect(s.code);
          break;
        case LedgerStep::kReply:
        case LedgerStep::kRefusal:
          EXPECT_EQ(F(ledger.File(s.code, s.op == LedgerStep::kReply)), s.expected);
          break;
        case LedgerStep::kFinish:
          EXPECT_EQ(E(ledger.Finish()), s.expected);
          break;
        case LedgerStep::kOwes:
          EXPECT_EQ(ledger.Owes(s.code) ? 1 : 0, s.expected);
          break;
      }
    }
  }
}

// A barrier is the first candidate owed nothing, never the code it goes
// before.
TEST(ReplyLedger, BarrierIsACandidateOwedNothing) {
  const std::uint8_t candidates[] = {kReadFirmwareVersion, kReadHardwareVersion, kReadChannelCount};
  ReplyLedger ledger;
  EXPECT_EQ(ledger.BarrierFor(kReadRegister, candidates), kReadFirmwareVersion);
  EXPECT_EQ(ledger.BarrierFor(kReadFirmwareVersion, candidates), kReadHardwareVersion);
  for (CommandCode owed : {kReadFirmwareVersion, kReadHardwareVersion}) {
    ledger.Expect(owed);
    ledger.Finish();
  }
  EXPECT_EQ(ledger.BarrierFor(kReadRegister, candidates), kReadChannelCount);
  EXPECT_EQ(ledger.BarrierFor(kReadChannelCount, candidates), 0);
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
