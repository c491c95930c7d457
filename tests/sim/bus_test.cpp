// SPDX-License-Identifier: MIT
// Frames on a virtual bus of three adapters, and the errors of a lone sender.
#include <gtest/gtest.h>

#include "sim/device_model.h"
#include "sim/virtual_bus.h"
#include "sim/wire.h"
#include "tests/sim/recording_link.h"

namespace korlin::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes HostFrame(std::uint32_t id, int channel, std::uint8_t dlc, std::uint8_t sendMode = 0,
                bool extended = false) {
  Bytes f(19, 0);
  f[5] = sendMode;
  f[6] = static_cast<std::uint8_t>((extended ? 0x80 : 0) | (channel << 4) | dlc);
  PutLe32(&f[7], extended ? id << 3 : id << 5);
  for (int i = 0; i < 8; ++i) f[11 + i] = static_cast<std::uint8_t>(0x11 * (i + 1));
  return f;
}

// Bytes 4-18 of a received frame: all but the time stamp.
Bytes Body(const Bytes& frame) { return Bytes(frame.begin() + 4, frame.end()); }

class BusTest : public ::testing::Test {
 protected:
  static constexpr int kNodes = 3;

  BusTest() {
    for (int i = 0; i < kNodes; ++i) {
      adapters[i] = std::make_unique<Adapter>();
      adapters[i]->Attach(&links[i]);
      adapters[i]->JoinBus(0, &bus);
    }
  }
  ~BusTest() override {
    for (auto& a : adapters) a.reset();
  }

  void Command(int node, Bytes packet) {
    adapters[node]->OnHostMessage(PipeRole::kCommands, packet.data(), packet.size());
    ASSERT_TRUE(links[node].Next(PipeRole::kResponses));
  }
  void Start(int node, bool listenOnly = false) {
    Command(node, {kCommandMarker, kSetBitTiming, 0x04, 0x00,
                   static_cast<std::uint8_t>(listenOnly ? 0x80 : 0), 0x00, 0x1C});
    Command(node, {kCommandMarker, kStartChannel, 0x02, 0x00, 0x00});
  }
  // Writes a batch; returns the acknowledged count.
  int Send(int node, const Bytes& batch) {
    adapters[node]->OnHostMessage(PipeRole::kFramesOut, batch.data(), batch.size());
    const auto ack = links[node].Next(PipeRole::kResponses);
    EXPECT_TRUE(ack);
    if (!ack) return -1;
    EXPECT_EQ((*ack)[0], 0x13);
    EXPECT_EQ((*ack)[1], batch[6] >> 4 & 3);
    return (*ack)[2];
  }
  std::vector<Bytes> Received(int node, std::size_t count) {
    return links[node].Frames(count, std::chrono::milliseconds(count ? 2000 : 100));
  }

  VirtualBus bus{"test"};
  RecordingLink links[kNodes];
  std::unique_ptr<Adapter> adapters[kNodes];
};

TEST_F(BusTest, EveryOtherStartedChannelReceivesWhatOnePuts) {
  for (int i = 0; i < kNodes; ++i) Start(i);
  Bytes batch = HostFrame(0x123, 0, 8);
  const Bytes second = HostFrame(0x1ABCDEF, 0, 3, 0, /*extended=*/true);
  batch.insert(batch.end(), second.begin(), second.end());
  EXPECT_EQ(Send(0, batch), 2);
  for (int node : {1, 2}) {
    const auto frames = Received(node, 2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(Body(frames[0]), Body(HostFrame(0x123, 0, 8)));
    EXPECT_EQ(Body(frames[1]), Body(second));
  }
  EXPECT_TRUE(Received(0, 0).empty());
  EXPECT_EQ(adapters[0]->Register(0, kRegTxErrorCounter), 0);
  EXPECT_EQ(adapters[0]->Recorded(PipeRole::kFramesOut).back().bytes, batch);
}

TEST_F(BusTest, StoppedOrFilteringChannelsReceiveNothing) {
  Start(0);
  Start(1);
  // Node 2 stays in reset; node 1 takes only identifier 0x100.
  Command(1, {kCommandMarker, kResetChannel, 0x12, 0x00, 0x00});
  Command(1, {kCommandMarker, kSetFilter, 0x0A, 0x00, 0x40, 0x20, 0x00, 0x00, 0x00, 0x00, 0x1F,
              0xFF, 0xFF});
  Command(1, {kCommandMarker, kStartChannel, 0x02, 0x00, 0x00});
  Bytes batch = HostFrame(0x101, 0, 1);
  const Bytes pass = HostFrame(0x100, 0, 1);
  batch.insert(batch.end(), pass.begin(), pass.end());
  EXPECT_EQ(Send(0, batch), 2);
  const auto frames = Received(1, 1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Body(frames[0]), Body(pass));
  EXPECT_TRUE(Received(1, 0).empty());
  EXPECT_TRUE(Received(2, 0).empty());
}

TEST_F(BusTest, ListenOnlyReceivesButNeitherSendsNorAcknowledges) {
  Start(0);
  Start(1, /*listenOnly=*/true);
  EXPECT_EQ(Send(1, HostFrame(0x55, 0, 0)), 0);  // taken by nobody
  EXPECT_TRUE(Received(0, 0).empty());
  // Node 0's frame: the listener sees the attempts, but gives no ACK.
  EXPECT_EQ(Send(0, HostFrame(0x66, 0, 0, /*single shot*/ 1)), 1);
  EXPECT_EQ(adapters[0]->Register(0, kRegTxErrorCounter), 8);
  Start(2);
  EXPECT_EQ(Send(0, HostFrame(0x66, 0, 0)), 1);
  EXPECT_EQ(Received(1, 1).size(), 1u);
  EXPECT_EQ(Received(2, 1).size(), 1u);
  EXPECT_EQ(adapters[0]->Register(0, kRegTxErrorCounter), 7);  // a success takes one off
}

TEST_F(BusTest, SelfReceptionReturnsTheFrameToItsSender) {
  Start(0);
  Start(1);
  EXPECT_EQ(Send(0, HostFrame(0x42, 0, 2, /*self reception*/ 2)), 1);
  EXPECT_EQ(Received(0, 1).size(), 1u);
  EXPECT_EQ(Received(1, 1).size(), 1u);
}

// A lone sender: no acknowledgement, retries until error passive.
TEST_F(BusTest, LoneSenderGoesErrorPassiveWithStatusFrames) {
  Start(0);
  EXPECT_EQ(Send(0, HostFrame(0x10, 0, 1)), 1);
  EXPECT_EQ(adapters[0]->Register(0, kRegTxErrorCounter), 128);
  EXPECT_EQ(adapters[0]->Register(0, kRegErrorCode), kEccAckError);
  const auto frames = Received(0, 18);
  ASSERT_EQ(frames.size(), 18u);
  int busErrors = 0;
  for (const Bytes& f : frames) busErrors += f[4] == kStatusBusError;
  EXPECT_EQ(busErrors, 16);
  // Warning at 96 (the 12th attempt), passive at 128 (the 16th).
  EXPECT_EQ(frames[12][4], kStatusErrorWarning);
  const Bytes& passive = frames[17];
  EXPECT_EQ(passive[4], kStatusErrorPassive);
  // What the host makes of it: identifier bytes with the low 3 bits of byte 7 cleared.
  ASSERT_TRUE(passive[6] & 0x80);
  const std::uint32_t v = GetLe32(&passive[7]) >> 3 << 3;
  EXPECT_EQ(v & 0xFF, kEccAckError & 0xF8u);
  EXPECT_EQ(v >> 8 & 0xFF, 0u);     // receive errors
  EXPECT_EQ(v >> 16 & 0xFF, 128u);  // transmit errors
  // Already passive: the controller goes on retransmitting without a count
  // or a status frame, and the next frame waits behind.
  EXPECT_EQ(Send(0, HostFrame(0x11, 0, 1)), 1);
  EXPECT_EQ(adapters[0]->Register(0, kRegTxErrorCounter), 128);
  EXPECT_TRUE(Received(0, 0).empty());
}

// A node that starts later receives what a lone sender kept retransmitting,
// in order; each success takes one off the counter. Paced or not, and a
// reset drops what waits.
TEST_F(BusTest, UnacknowledgedFramesGoOutWhenANodeStarts) {
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "unpaced");
    bus.SetPacing(paced);
    Start(0);
    ASSERT_EQ(Send(0, HostFrame(0x20, 0, 1)), 1);
    ASSERT_EQ(Send(0, HostFrame(0x21, 0, 1)), 1);
    ASSERT_EQ(Send(0, HostFrame(0x22, 0, 1, /*single shot*/ 1)), 1);
    ASSERT_EQ(Received(0, 18).size(), 18u);  // 16 bus errors, warning, passive
    EXPECT_EQ(adapters[0]->Register(0, kRegTxErrorCounter), 128);
    Start(1);
    const auto frames = Received(1, 3);
    ASSERT_EQ(frames.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(GetLe32(&frames[i][7]) >> 5, 0x20 + i);
    EXPECT_TRUE(Received(1, 0).empty());
    EXPECT_EQ(adapters[0]->Register(0, kRegTxErrorCounter), 125);

    // The next lone frame waits again; a reset of its channel drops it.
    Command(1, {kCommandMarker, kResetChannel, 0x12, 0x00, 0x00});
    adapters[0]->SetErrorCounters(0, 0, 128);
    ASSERT_EQ(Send(0, HostFrame(0x30, 0, 1)), 1);
    Command(0, {kCommandMarker, kResetChannel, 0x12, 0x00, 0x00});
    Start(0);
    Start(1);
    EXPECT_TRUE(Received(1, 0).empty());
    Command(0, {kCommandMarker, kResetChannel, 0x12, 0x00, 0x00});
    Command(1, {kCommandMarker, kResetChannel, 0x12, 0x00, 0x00});
    links[0].Frames(100, std::chrono::milliseconds(100));
  }
}

// Bus-off: the controller leaves the bus in reset mode (it takes, receives
// and acknowledges nothing) and reports 0xE2 with the bus status bit; the
// host's start recovers it, error active with counters 0.
TEST_F(BusTest, BusOffLeavesTheBusUntilTheHostStartsAgain) {
  Start(0);
  Start(1);
  adapters[0]->GoBusOff(0);
  const auto report = Received(0, 1);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0][4], kStatusErrorWarning);
  EXPECT_EQ(report[0][5] & (kStatusBusOff | kStatusError), kStatusBusOff | kStatusError);
  EXPECT_EQ(adapters[0]->Register(0, kRegTxErrorCounter), 127);
  EXPECT_TRUE(adapters[0]->Channel(0).busOff);
  EXPECT_FALSE(adapters[0]->Channel(0).started);
  EXPECT_EQ(Send(0, HostFrame(0x40, 0, 1)), 0);
  EXPECT_EQ(Send(1, HostFrame(0x41, 0, 1, /*single shot*/ 1)), 1);
  EXPECT_EQ(adapters[1]->Register(0, kRegTxErrorCounter), 8);  // nobody acknowledged it
  EXPECT_TRUE(Received(0, 0).empty());

  Command(0, {kCommandMarker, kStartChannel, 0x02, 0x00, 0x00});
  EXPECT_EQ(adapters[0]->Register(0, kRegTxErrorCounter), 0);
  EXPECT_EQ(adapters[0]->Register(0, kRegStatus) & (kStatusBusOff | kStatusError), 0);
  EXPECT_EQ(Send(0, HostFrame(0x42, 0, 1)), 1);
  const auto seen = Received(1, 2);  // its own single shot's bus error, then the frame
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0][4], kStatusBusError);
  EXPECT_EQ(GetLe32(&seen[1][7]) >> 5, 0x42u);
}

TEST_F(BusTest, PacedBusArbitratesWaitingFramesByIdentifier) {
  bus.SetPacing(true);
  for (int i = 0; i < kNodes; ++i) {
    Command(i, {kCommandMarker, kSetBitTiming, 0x04, 0x00, 0x00, 0x31,
                0x1C});  // 10 kbit/s: ~5 ms a frame
    Command(i, {kCommandMarker, kStartChannel, 0x02, 0x00, 0x00});
  }
  // Both frames wait while the bus is held, so they start together.
  bus.SetHeld(true);
  EXPECT_EQ(Send(0, HostFrame(0x100, 0, 0)), 1);
  EXPECT_EQ(Send(1, HostFrame(0x080, 0, 0)), 1);
  bus.SetHeld(false);
  // Node 2 sees 0x080 before 0x100; node 0 lost at bit 2 (0x100 = 001..., 0x080 = 000...).
  const auto seen = Received(2, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(GetLe32(&seen[0][7]) >> 5, 0x080u);
  EXPECT_EQ(GetLe32(&seen[1][7]) >> 5, 0x100u);
  const auto atLoser = Received(0, 2);  // the arbitration report, 0x080
  ASSERT_GE(atLoser.size(), 1u);
  const Bytes* lost = nullptr;
  for (const Bytes& f : atLoser) {
    if (f[4] == kStatusArbitrationLost) lost = &f;
  }
  ASSERT_TRUE(lost);
  EXPECT_EQ((*lost)[5], 2);
  EXPECT_EQ((GetLe32(&(*lost)[7]) >> 3 << 3) & 0xFF, 2u << 3);  // the host's detail byte
  EXPECT_EQ(adapters[0]->Register(0, kRegArbitrationLost), 2);
}

}  // namespace
}  // namespace korlin::sim
