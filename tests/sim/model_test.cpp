// SPDX-License-Identifier: MIT
// The device model driven directly: command packets in, replies out.
#include <gtest/gtest.h>

#include "sim/bit_timing.h"
#include "sim/bus_statistics.h"
#include "sim/device_model.h"
#include "sim/virtual_bus.h"
#include "tests/sim/recording_link.h"

namespace korlin::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Pads the bytes a case spells out with zeros to 16, the size of a whole reply, so a case lists
// only the bytes that matter while the comparison still checks that the tail is zero.
Bytes Reply(Bytes head) {
  head.resize(16, 0);
  return head;
}

// The link is declared before the adapter, so it is built first and destroyed last, and the
// destructor detaches the adapter while both still exist. Each test gets a fresh pair, so no
// registers or memory carry over between tests.
class ModelTest : public ::testing::Test {
 protected:
  ModelTest() { adapter.Attach(&link); }
  ~ModelTest() override { adapter.Attach(nullptr); }

  // Pairs a packet with the next reply in the queue. That holds only while earlier replies have
  // been taken: a command sent without reading its answer leaves that answer for the next call.
  std::optional<Bytes> Exchange(const Bytes& packet) {
    adapter.OnHostMessage(PipeRole::kCommands, packet.data(), packet.size());
    return link.Next(PipeRole::kResponses);
  }

  RecordingLink link;
  Adapter adapter{AdapterOptions{"sim00", 0x0200, 0x0102, "KS0000000000", "KORLIN-SIM"}};
};

struct ReplyCase {
  const char* what;
  Bytes packet;
  Bytes reply;
};

TEST_F(ModelTest, AnswersEveryCodeAsTheHostReadsIt) {
  // The third reply byte is 0x80 plus one for the code plus the payload size: the 12-byte serial
  // number gives 0x80 + 13 = 0x8D, a bare success 0x81. Memory packets end in a byte that brings
  // their sum to 0 modulo 256; for the read, 0x26 + 0xDA = 0x100. Numbers go low byte first, so
  // 500000 idle bits appear as 0x20 0xA1 0x07 0x00.
  const ReplyCase cases[] = {
      {"hardware version", {0x12, 0x01, 0x01, 0x00}, Reply({0x12, 0x01, 0x83, 0x00, 0x00, 0x02})},
      {"firmware version", {0x12, 0x12, 0x01, 0x00}, Reply({0x12, 0x12, 0x83, 0x00, 0x02, 0x01})},
      {"channel count", {0x12, 0x13, 0x01, 0x00}, Reply({0x12, 0x13, 0x82, 0x00, 0x02})},
      {"serial number, 12 bytes",
       {0x12, 0x14, 0x01, 0x00},
       Reply({0x12, 0x14, 0x8D, 0x00, 'K', 'S', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0'})},
      {"hardware type",
       {0x12, 0x15, 0x01, 0x00},
       Reply({0x12, 0x15, 0x8B, 0x00, 'K', 'O', 'R', 'L', 'I', 'N', '-', 'S', 'I', 'M'})},
      {"bit timing, channel 1 listen only",
       {0x12, 0x03, 0x04, 0x00, 0x90, 0x00, 0x1C},
       Reply({0x12, 0x03, 0x81})},
      {"filter, channel 1 single",
       {0x12, 0x04, 0x0A, 0x00, 0x50, 0x80, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
       Reply({0x12, 0x04, 0x81})},
      {"bus statistics on no bus: all idle at 500 kbit/s",
       {0x12, 0x06, 0x02, 0x00, 0x00},
       Reply({0x12, 0x06, 0x8A, 0x00, 0x00, 0, 0, 0, 0, 0x20, 0xA1, 0x07, 0x00})},
      {"memory read of 8",
       {0x12, 0x07, 0x04, 0x00, 0x00, 0x01, 0x08, 0xDA},
       Reply({0x12, 0x07, 0x89})},
      {"memory write of 2",
       {0x12, 0x08, 0x06, 0x00, 0x10, 0x00, 0x02, 0xAA, 0x55, 0xCF},
       Reply({0x12, 0x08, 0x81})},
      {"register write", {0x12, 0x0C, 0x04, 0x00, 0x10, 0x0D, 0x60}, Reply({0x12, 0x0C, 0x81})},
      {"register read: warning limit",
       {0x12, 0x0D, 0x03, 0x00, 0x00, 0x0D},
       Reply({0x12, 0x0D, 0x82, 0x00, 96})},
      {"start", {0x12, 0x0E, 0x02, 0x00, 0x00}, Reply({0x12, 0x0E, 0x81})},
      {"reset, length byte 0x12", {0x12, 0x0F, 0x12, 0x00, 0x10}, Reply({0x12, 0x0F, 0x81})},
  };
  // The cases share one adapter and run in order. The register write goes to channel 1 and the
  // read asks channel 0, so the 96 expected there is a starting value, not the 0x60 just written.
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Exchange(c.packet), c.reply);
  }
  EXPECT_EQ(adapter.Recorded(PipeRole::kCommands).size(), std::size(cases));
  EXPECT_EQ(adapter.Recorded(PipeRole::kCommands)[8].bytes, cases[8].packet);
}

TEST_F(ModelTest, RefusesMalformedPacketsWithSuccessBitClear) {
  // Apart from the two checksum cases, the memory packets carry a correct checksum, so the refusal
  // must come from the named fault. For the write crossing 0x10, the bytes before the checksum add
  // up to 0x60, and 0x9E + 2 = 0xA0 completes 0x100.
  const ReplyCase cases[] = {
      {"read checksum off by one", {0x12, 0x07, 0x04, 0x00, 0x00, 0x01, 0x08, 0xDB}, {}},
      {"read count 0", {0x12, 0x07, 0x04, 0x00, 0x00, 0x01, 0x00, 0xE2}, {}},
      {"read count 9", {0x12, 0x07, 0x04, 0x00, 0x00, 0x01, 0x09, 0xD9}, {}},
      {"write checksum wrong", {0x12, 0x08, 0x06, 0x00, 0x10, 0x00, 0x02, 0xAA, 0x55, 0xCE}, {}},
      {"write crossing 0x10",
       {0x12, 0x08, 0x0C, 0x00, 0x0E, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x9E + 2},
       {}},
      {"write count and size disagree",
       {0x12, 0x08, 0x06, 0x00, 0x10, 0x00, 0x03, 0xAA, 0x55, 0xCE},
       {}},
      {"write count 9 of 9 bytes",
       {0x12, 0x08, 0x0D, 0x00, 0x00, 0x00, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA3},
       {}},
      {"start for channel 2", {0x12, 0x0E, 0x02, 0x00, 0x20}, {}},
      {"reset with the length rule's 2", {0x12, 0x0F, 0x02, 0x00, 0x00}, {}},
      {"register read one byte short", {0x12, 0x0D, 0x03, 0x00, 0x00}, {}},
      {"bit timing with a byte too many", {0x12, 0x03, 0x04, 0x00, 0x00, 0x00, 0x1C, 0x00}, {}},
      {"code 2 is not a command", {0x12, 0x02, 0x01, 0x00}, {}},
      {"code 17 is not answered", {0x12, 0x11, 0x01, 0x00}, {}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = Exchange(c.packet);
    ASSERT_TRUE(reply);
    // A refusal still echoes the code, even one that is no command, so the host can tell which
    // packet failed. Its length byte is 1 for the code alone, without 0x80.
    EXPECT_EQ((*reply)[1], c.packet[1]);
    EXPECT_EQ((*reply)[2], 0x01);
  }
  // Covers 0x0E to 0x15, where the refused write would have landed, and shows that not even the
  // part before the 0x10 boundary was stored.
  EXPECT_EQ(adapter.Memory(0x0E, 8), Bytes(8, 0));
}

TEST_F(ModelTest, IgnoresWhatIsNoCommandPacket) {
  const Bytes junk[] = {{}, {0x12}, {0x12, 0x01, 0x01}, {0x13, 0x01, 0x01, 0x00}};
  for (const Bytes& b : junk) adapter.OnHostMessage(PipeRole::kCommands, b.data(), b.size());
  // One wait after all four packets is enough, since a reply to any of them would be in the queue.
  EXPECT_FALSE(link.Next(PipeRole::kResponses, std::chrono::milliseconds(50)));
}

TEST_F(ModelTest, MemoryKeepsWritesAndReadsWrapAtTheTop) {
  // The address is 0xFFFC, low byte first, so these four bytes fill memory up to 0xFFFF. The next
  // write starts at 0, and the read of 8 from 0xFFFC has to return both runs joined.
  ASSERT_EQ(Exchange({0x12, 0x08, 0x08, 0x00, 0xFC, 0xFF, 0x04, 1, 2, 3, 4, 0xD5}),
            Reply({0x12, 0x08, 0x81}));
  ASSERT_EQ(Exchange({0x12, 0x08, 0x08, 0x00, 0x00, 0x00, 0x04, 5, 6, 7, 8, 0xC0}),
            Reply({0x12, 0x08, 0x81}));
  EXPECT_EQ(Exchange({0x12, 0x07, 0x04, 0x00, 0xFC, 0xFF, 0x08, 0xE0}),
            Reply({0x12, 0x07, 0x89, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(ModelTest, RegistersFollowTheControllerModes) {
  // The channel goes in the high nibble of the fifth byte, and the register's value comes back as
  // the first payload byte, at index 4.
  auto read = [&](int ch, std::uint8_t reg) {
    return (*Exchange({0x12, 0x0D, 0x03, 0x00, static_cast<std::uint8_t>(ch << 4), reg}))[4];
  };
  EXPECT_EQ(read(0, kRegMode), kModeReset);
  EXPECT_EQ(read(0, kRegStatus), 0x3C);
  Exchange({0x12, 0x03, 0x04, 0x00, 0x80, 0x00, 0x14});  // listen only, 1 Mbit/s
  Exchange({0x12, 0x04, 0x0A, 0x00, 0x40, 1, 2, 3, 4, 5, 6, 7, 8});
  Exchange({0x12, 0x0E, 0x02, 0x00, 0x00});
  // Start cleared the reset bit, while the 0x80 of the timing packet and the 0x40 of the filter
  // packet show up as mode bits.
  EXPECT_EQ(read(0, kRegMode), kModeListenOnly | kModeSingleFilter);
  EXPECT_EQ(read(0, kRegBusTiming1), 0x14);
  EXPECT_EQ(read(0, kRegAcceptance0 + 4), 5);
  EXPECT_EQ(read(1, kRegMode), kModeReset);  // channel 1 has its own controller
  // Counters and the warning limit take writes in reset mode only.
  Exchange({0x12, 0x0C, 0x04, 0x00, 0x00, kRegTxErrorCounter, 50});
  EXPECT_EQ(read(0, kRegTxErrorCounter), 0);
  Exchange({0x12, 0x0F, 0x12, 0x00, 0x00});
  Exchange({0x12, 0x0C, 0x04, 0x00, 0x00, kRegTxErrorCounter, 50});
  EXPECT_EQ(read(0, kRegTxErrorCounter), 50);
  // Reset keeps bit timing and filter.
  EXPECT_EQ(read(0, kRegMode), kModeReset | kModeSingleFilter);
  EXPECT_EQ(adapter.Channel(0).bitRate, 1000000u);
}

TEST(BusStatistics, WindowHoldsTheLastSecondUpToItsCapacity) {
  using namespace std::chrono_literals;
  BusStatistics stats;
  const BusStatistics::Clock::time_point t0{};
  stats.Add(t0, 1000);           // falls out of the window below
  stats.Add(t0 + 500ms, 2000);   // kept
  stats.Add(t0 + 1495ms, 3000);  // kept
  std::uint32_t busy = 0, idle = 0;
  // At 1499 ms the window reaches back to 499 ms, so the entry at 500 ms just counts: 2000 + 3000
  // = 5000 busy, and 500000 - 5000 idle.
  stats.Counts(t0 + 1499ms, 500000, &busy, &idle);
  EXPECT_EQ(busy, 5000u);
  EXPECT_EQ(idle, 495000u);
  stats.Counts(t0 + 1499ms, 4000, &busy, &idle);  // more than a second's worth at 4 kbit/s
  EXPECT_EQ(busy, 4000u);
  EXPECT_EQ(idle, 0u);
}

TEST(BusStatistics, AdapterReportsTheLoadOfItsBus) {
  VirtualBus bus("stats");
  RecordingLink la, lb;
  Adapter a, b;
  a.Attach(&la);
  b.Attach(&lb);
  a.JoinBus(0, &bus);
  b.JoinBus(0, &bus);
  const Bytes timing = {0x12, 0x03, 0x04, 0x00, 0x00, 0x31, 0x1C};  // 10 kbit/s
  const Bytes start = {0x12, 0x0E, 0x02, 0x00, 0x00};
  // Both adapters must be running: a CAN frame needs a second node to acknowledge it.
  for (Adapter* x : {&a, &b}) {
    x->OnHostMessage(PipeRole::kCommands, timing.data(), timing.size());
    x->OnHostMessage(PipeRole::kCommands, start.data(), start.size());
  }
  Bytes frames;
  // The frame carries eight data bytes, and its identifier is stored shifted left by 5: 0x2460 >>
  // 5 = 0x123.
  for (int i = 0; i < 3; ++i) {
    const Bytes f = {0, 0, 0, 0, 0, 0, 0x08, 0x60, 0x24, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    frames.insert(frames.end(), f.begin(), f.end());
  }
  // 30 frames of about 111 bit times: a third of a second at 10 kbit/s.
  for (int i = 0; i < 10; ++i) a.OnHostMessage(PipeRole::kFramesOut, frames.data(), frames.size());
  const Bytes stats = {0x12, 0x06, 0x02, 0x00, 0x00};
  b.OnHostMessage(PipeRole::kCommands, stats.data(), stats.size());
  std::optional<Bytes> reply;
  // The replies to the timing and start commands are still queued ahead of the statistics, so they
  // are skipped by code. The loop also ends when no reply comes, which the assertion then catches.
  while ((reply = lb.Next(PipeRole::kResponses)) && (*reply)[1] != 0x06) {
  }
  ASSERT_TRUE(reply);
  const std::uint32_t busy = GetLe32(reply->data() + 5), idle = GetLe32(reply->data() + 9);
  EXPECT_EQ(busy, 30 * FrameBitCount(DecodeHostFrame(frames.data()).frame));
  EXPECT_EQ(busy + idle, 10000u);
  // The load is a whole percentage, rounded down. Without stuff bits, 30 * 111 = 3330 busy bits of
  // 10000 would give 33.
  EXPECT_EQ((*reply)[4], busy * 100 / (busy + idle));
  EXPECT_GT((*reply)[4], 20);
  a.JoinBus(0, nullptr);
  b.JoinBus(0, nullptr);
  a.Attach(nullptr);
  b.Attach(nullptr);
}

TEST(BitTiming, RatesOfTheCommonRegisterPairs) {
  const struct {
    std::uint8_t btr0, btr1;
    std::uint32_t rate;
  } cases[] = {{0x00, 0x14, 1000000}, {0x00, 0x16, 800000}, {0x00, 0x1C, 500000},
               {0x01, 0x1C, 250000},  {0x03, 0x1C, 125000}, {0x04, 0x1C, 100000},
               {0x31, 0x1C, 10000},   {0xBF, 0xFF, 5000}};
  // With 0x1C as the second byte, the rate is 500000 / (btr0 + 1), so 0x31 gives 500000 / 50 =
  // 10000. The cast makes a failure print a number instead of a character.
  for (const auto& c : cases) EXPECT_EQ(BitRateFromTiming(c.btr0, c.btr1), c.rate) << int(c.btr0);
}

TEST(FrameBits, StuffingStaysWithinItsBounds) {
  BusFrame zeros;  // identifier 0, no data: as much stuffing as a frame gets
  zeros.dlc = 0;
  BusFrame alternating;
  alternating.id = 0x555;
  alternating.dlc = 8;
  alternating.data = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
  BusFrame extended = alternating;
  extended.extended = true;
  extended.id = 0x15555555;
  // Fixed part 47 bits standard, 67 extended, plus data; stuff bits at most (stuffable - 1) / 4.
  EXPECT_GT(FrameBitCount(zeros), 47u);
  // 34 bits of an empty standard frame can be stuffed, which allows 33 / 4 = 8 stuff bits and 55
  // bits in all. Eight data bytes raise the limit to 47 + 64 + 24 = 135.
  EXPECT_LE(FrameBitCount(zeros), 47u + 33 / 4);
  EXPECT_GE(FrameBitCount(alternating), 47u + 64);
  EXPECT_LE(FrameBitCount(alternating), 47u + 64 + 97 / 4);
  EXPECT_GE(FrameBitCount(extended), 67u + 64);
  EXPECT_LE(FrameBitCount(extended), 67u + 64 + 117 / 4);
  BusFrame remote = alternating;
  remote.remote = true;  // no data on the wire whatever the DLC
  // The copy still has a DLC of 8 and its data, so counting those 64 bits would break the bound of
  // 55.
  EXPECT_LE(FrameBitCount(remote), 47u + 33 / 4);
}

}  // namespace
}  // namespace korlin::sim
