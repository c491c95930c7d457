// SPDX-License-Identifier: MIT
// Each fault knob of the device model, and status frames on demand.
#include <gtest/gtest.h>

#include "sim/device_model.h"
#include "sim/status_frames.h"
#include "sim/virtual_bus.h"
#include "tests/sim/recording_link.h"

namespace korlin::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

const Bytes kHardwareVersion = {kCommandMarker, kReadHardwareVersion, 0x01, 0x00};
const Bytes kChannelCountQuery = {kCommandMarker, kReadChannelCount, 0x01, 0x00};
const Bytes kStart = {kCommandMarker, kStartChannel, 0x02, 0x00, 0x00};

// Builds frame records back to back, as a host writes them in one transfer. Each has one zero data
// byte and a standard identifier counting up from 0x100, stored shifted left by 5: 0x100 becomes
// 0x2000, or the bytes 00 20 00 00.
Bytes Frames(int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    Bytes f(kDeviceFrameSize, 0);
    f[6] = 0x01;
    PutLe32(&f[7], static_cast<std::uint32_t>(0x100 + i) << 5);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Two adapters share one bus on channel 0, both already started. The tests inject faults into the
// first and use the second as the node that acknowledges its frames and shows what really reached
// the bus.
class FaultTest : public ::testing::Test {
 protected:
  FaultTest() {
    for (auto* a : {&adapter, &peer}) a->JoinBus(0, &bus);
    adapter.Attach(&link);
    peer.Attach(&peerLink);
    Write(PipeRole::kCommands, kStart);
    // The replies to the start commands are taken off here, so that the first Response in a test
    // belongs to that test.
    link.Next(PipeRole::kResponses);
    peer.OnHostMessage(PipeRole::kCommands, kStart.data(), kStart.size());
    peerLink.Next(PipeRole::kResponses);
  }

  void Write(PipeRole pipe, const Bytes& b) { adapter.OnHostMessage(pipe, b.data(), b.size()); }
  // Yields nullopt when nothing arrives in time. Tests that expect silence pass a short wait, as
  // they always sit it out in full.
  std::optional<Bytes> Response(milliseconds wait = milliseconds(2000)) {
    return link.Next(PipeRole::kResponses, wait);
  }

  // The bus and the links are declared before the adapters, which are given pointers to them, so
  // they are destroyed after the adapters.
  VirtualBus bus{"faults"};
  RecordingLink link, peerLink;
  Adapter adapter, peer;
};

TEST_F(FaultTest, ReplyFaultsDropSpoilAndDelayOneCode) {
  adapter.SetReplyFault(kReadHardwareVersion, {ReplyFaultKind::kDrop, 0, 1});
  Write(PipeRole::kCommands, kHardwareVersion);
  Write(PipeRole::kCommands, kChannelCountQuery);  // other codes are untouched
  EXPECT_EQ((*Response())[1], kReadChannelCount);
  Write(PipeRole::kCommands, kHardwareVersion);  // the single drop is used up
  EXPECT_EQ((*Response())[2], 0x83);

  adapter.SetReplyFault(kReadHardwareVersion, {ReplyFaultKind::kSpoil, 0, -1});
  for (int i = 0; i < 2; ++i) {
    Write(PipeRole::kCommands, kHardwareVersion);
    EXPECT_EQ((*Response())[2], 0x03);  // bit 7 clear, the rest as it was
  }

  // One command processor answers in order: a delayed reply holds back the
  // replies to later commands, but not the acknowledgement of a batch.
  adapter.SetReplyFault(kReadHardwareVersion, {ReplyFaultKind::kDelay, 300, 1});
  Write(PipeRole::kCommands, kHardwareVersion);
  Write(PipeRole::kCommands, kChannelCountQuery);
  Write(PipeRole::kFramesOut, Frames(1));
  EXPECT_EQ((*Response())[0], kAckMarker);
  EXPECT_FALSE(Response(milliseconds(100)));
  EXPECT_EQ((*Response())[1], kReadHardwareVersion);
  EXPECT_EQ((*Response())[1], kReadChannelCount);
}

TEST_F(FaultTest, AcknowledgementFaults) {
  // The fields are the kind, a delay in milliseconds, the number of frames a shortened
  // acknowledgement accepts, and how many acknowledgements are affected.
  adapter.SetAckFault({AckFaultKind::kDrop, 0, 0, 1});
  Write(PipeRole::kFramesOut, Frames(3));
  Write(PipeRole::kCommands, kChannelCountQuery);
  EXPECT_EQ((*Response())[0], kReplyMarker);  // no acknowledgement came before the reply
  EXPECT_EQ(peerLink.Frames(3).size(), 3u);   // the frames went out all the same

  adapter.SetAckFault({AckFaultKind::kShorten, 0, 1, 1});
  Write(PipeRole::kFramesOut, Frames(3));
  const auto ack = Response();
  EXPECT_EQ(*ack, Bytes({kAckMarker, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Three frames are asked for so that a wrongly sent second one would be seen; the 200 ms bounds
  // the wait for those that must not come.
  EXPECT_EQ(peerLink.Frames(3, milliseconds(200)).size(), 1u);  // only what it accepted

  adapter.SetAckFault({AckFaultKind::kDelay, 300, 0, 1});
  Write(PipeRole::kFramesOut, Frames(2));
  Write(PipeRole::kCommands, kChannelCountQuery);
  EXPECT_EQ((*Response())[0], kReplyMarker);
  // The delay changes only the moment: byte 2 still reports both frames as accepted.
  EXPECT_EQ(*Response(), Bytes({kAckMarker, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Version 0x0101 is just below the 0x0102 that an adapter reports by default, and that one does
// acknowledge. The frames must reach the peer either way, so a host cannot take the missing
// acknowledgement for a failure to send.
TEST_F(FaultTest, OldFirmwareAcknowledgesNothing) {
  adapter.SetFirmwareVersion(0x0101);
  Write(PipeRole::kFramesOut, Frames(2));
  EXPECT_EQ(peerLink.Frames(2).size(), 2u);
  EXPECT_FALSE(Response(milliseconds(100)));
}

TEST_F(FaultTest, ShortReadsAndTruncatedFrames) {
  adapter.SendRaw(PipeRole::kResponses, {kReplyMarker});
  EXPECT_EQ(*Response(), Bytes({kReplyMarker}));

  adapter.SetTrailingPartialFrame(7);
  adapter.DeliverFrame(0, BusFrame{0x321, false, false, 2, {9, 9}});
  const auto transfer = link.Next(PipeRole::kFramesIn);
  ASSERT_TRUE(transfer);
  // One whole 19-byte record is followed by 7 bytes of another, 26 in all, so a reader that
  // expects a multiple of the record size is left with a remainder.
  EXPECT_EQ(transfer->size(), 19u + 7);
}

TEST_F(FaultTest, StallIsReportedPerPipe) {
  adapter.SetStall(PipeRole::kFramesOut, true);
  EXPECT_TRUE(adapter.IsStalled(PipeRole::kFramesOut));
  EXPECT_FALSE(adapter.IsStalled(PipeRole::kCommands));
  // Clearing the faults lifts stalls as well, not only the reply and acknowledgement faults.
  adapter.ClearFaults();
  EXPECT_FALSE(adapter.IsStalled(PipeRole::kFramesOut));
}

TEST_F(FaultTest, UnplugTakesTheAdapterOffAndReplugPowersItUpFresh) {
  adapter.Unplug();
  EXPECT_EQ(link.unplugs, 1);
  Write(PipeRole::kCommands, kHardwareVersion);
  EXPECT_FALSE(Response(milliseconds(100)));
  // Its channel neither receives nor acknowledges while unplugged.
  peer.OnHostMessage(PipeRole::kFramesOut, Frames(1).data(), 19);
  // With the adapter gone, nobody acknowledges the peer's frame. Each failed attempt adds 8 to the
  // transmit error counter, and by the CAN rules missing acknowledgements stop counting once the
  // node is error passive: 16 attempts give 128.
  EXPECT_EQ(peer.Register(0, kRegTxErrorCounter), 128);
  adapter.Replug();
  EXPECT_EQ(link.replugs, 1);
  // The fixture had started this channel, so replugging has discarded that state and a host must
  // send the start command again. The link stays attached, as the reply below shows.
  EXPECT_FALSE(adapter.Channel(0).started);
  Write(PipeRole::kCommands, kHardwareVersion);
  EXPECT_EQ((*Response())[2], 0x83);
}

TEST_F(FaultTest, FullHostBufferReportsItsLossesWithEF) {
  RecordingLink slow;
  Adapter small(AdapterOptions{"small", 0x200, 0x102, "S", "T", /*hostBufferFrames=*/4});
  small.Attach(&slow);
  small.OnHostMessage(PipeRole::kCommands, kStart.data(), kStart.size());
  ASSERT_TRUE(slow.Next(PipeRole::kResponses));
  slow.Hold();
  small.DeliverFrame(0, BusFrame{});  // the sender takes it and waits at the gate
  // Without this wait the first frame might still occupy one of the four buffer places when the
  // loop runs, and four frames would be lost instead of three.
  ASSERT_TRUE(slow.WaitSending());
  for (int i = 0; i < 7; ++i) small.DeliverFrame(0, BusFrame{});  // 4 fit, 3 are lost
  EXPECT_EQ(small.LostFrames(), 3u);
  slow.Release();
  // Six records are due: the one held at the gate, the four that were buffered, and a status
  // record that follows them and carries the loss count of 3.
  const auto frames = slow.Frames(6);
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[5][4], kStatusBufferOverrun);
  EXPECT_EQ(GetLe16(&frames[5][11]), 3);
  small.Attach(nullptr);
}

// The host's view of a status frame: ErrorInfo detail bytes are the
// identifier with its low 3 (extended) or 5 (standard) bits cleared.
TEST(StatusFrames, ValuesSurviveTheHostsDecoding) {
  // Each value can be traced into the table: 0x4C, 0xD9 and 0x17 appear as extra bytes, while
  // 0x88, 0x21 and 0xD9 form the error passive detail. The 300 does not fit in a byte, so the
  // overrun case expects 255.
  const StatusValues v{0x4C, 0xD9, 0x17, 0x21, 0x88, 300};
  struct Case {
    std::uint8_t code;
    std::uint8_t extra;
    std::uint32_t detail;  // identifier value as the host keeps it, low 24 bits
    std::uint8_t dlc;
  } cases[] = {
      {kStatusRxOverrun, 0x4C, 0, 1},
      {kStatusErrorWarning, 0x4C, 0, 3},
      {kStatusErrorPassive, 0xD9, 0x8821D8, 3},
      {kStatusArbitrationLost, 0x17, 0x17u << 3, 1},
      {kStatusBusError, 0xD9, 0, 3},
      {kStatusBufferOverrun, 255, 0, 2},
  };
  for (const Case& c : cases) {
    const auto f = MakeStatusFrame(c.code, 1, 1000, v);
    EXPECT_EQ(GetLe32(f.data()), 1000u);
    EXPECT_EQ(f[4], c.code);
    EXPECT_EQ(f[5], c.extra) << std::hex << int(c.code);
    EXPECT_EQ(f[6], 0x80 | 0x10 | c.dlc);
    // Clears the low 3 bits as the host does. 0xD9 therefore comes back as 0xD8, whereas 0x17
    // survives whole because it is stored shifted left by 3, as 0xB8.
    const std::uint32_t host = GetLe32(&f[7]) >> 3 << 3;
    EXPECT_EQ(host & 0xFFFFFF, c.detail) << std::hex << int(c.code);
  }
}

TEST_F(FaultTest, InjectedStatusUpdatesTheRegisters) {
  adapter.InjectStatus(0, kStatusArbitrationLost, 9);
  adapter.InjectStatus(0, kStatusRxOverrun);
  adapter.InjectStatus(0, 0xE7, 0x5A);  // unknown to the host, passed on as it is
  adapter.SetErrorCounters(0, 0, 100);
  // Three frames were injected; the fourth is raised by SetErrorCounters itself, because 100 is
  // above the controller's usual warning limit of 96.
  const auto frames = link.Frames(4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0][4], kStatusArbitrationLost);
  EXPECT_EQ(adapter.Register(0, kRegArbitrationLost), 9);
  EXPECT_TRUE(adapter.Register(0, kRegStatus) & kStatusDataOverrun);
  EXPECT_EQ(frames[2][4], 0xE7);
  EXPECT_EQ(frames[2][5], 0x5A);
  EXPECT_EQ(frames[3][4], kStatusErrorWarning);
  EXPECT_TRUE(adapter.Register(0, kRegStatus) & kStatusError);
}

}  // namespace
}  // namespace korlin::sim
