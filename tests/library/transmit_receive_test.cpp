// SPDX-License-Identifier: MIT

#include <thread>

#include "tests/library/sim_fixture.h"

namespace korlin::test {
namespace {

using sim::AckFault;
using sim::AckFaultKind;
using sim::PipeRole;

CanFrame Frame(std::uint32_t id, std::uint8_t length = 2) {
  CanFrame frame{};
  frame.canId = id;
  frame.length = length;
  frame.data[0] = static_cast<std::uint8_t>(id);
  frame.data[1] = static_cast<std::uint8_t>(id >> 8);
  return frame;
}

// Two adapters on one bus, channel 0 of each started.
class TransmitReceive : public SimDevices {
 protected:
  void SetUp() override {
    SimDevices::SetUp();
    sim::AdapterOptions options;
    options.firmwareVersion = firmware;
    AddAdapter("a", options);
    AddAdapter("b", options);
    JoinAllToOneBus();
    OpenAndStart(0, 0);
    OpenAndStart(1, 0);
    for (auto& a : adapters) a.adapter->ClearRecorded();
  }
  // The sizes of the frame-out writes adapter i has taken, once `expected`
  // of them have arrived (or after a while).
  std::vector<std::size_t> WriteSizes(std::size_t i, std::size_t expected = 0) {
    adapters[i].adapter->WaitForRecorded(PipeRole::kFramesOut, expected, std::chrono::seconds(5));
    std::vector<std::size_t> sizes;
    for (const auto& m : adapters[i].adapter->Recorded(PipeRole::kFramesOut))
      sizes.push_back(m.bytes.size());
    return sizes;
  }
  std::uint16_t firmware = 0x0102;
};

TEST_F(TransmitReceive, FramesCrossTheBusBothWaysInOrder) {
  std::vector<CanFrame> frames;
  for (std::uint32_t i = 0; i < 7; ++i) frames.push_back(Frame(0x100 + i));
  EXPECT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, frames.data(), 7), 7u);
  EXPECT_EQ(WriteSizes(0), (std::vector<std::size_t>{19, 57, 57}));
  ASSERT_TRUE(AwaitQueued(1, 7));
  CanFrame out[10];
  ASSERT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 1, 0, out, 4, 0), 4u);
  ASSERT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 1, 0, out + 4, 10, 0), 3u);
  for (std::uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(out[i].canId, 0x100 + i);
    EXPECT_EQ(out[i].length, 2);
    EXPECT_EQ(out[i].data[0], static_cast<std::uint8_t>(0x100 + i));
    EXPECT_EQ(out[i].hasTimestamp, 1);
  }
  EXPECT_EQ(VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, 1, 1), 0u);  // nothing on the other channel

  const CanFrame back = Frame(0x1ABCDE, 8);
  CanFrame extended = back;
  extended.isExtended = 1;
  EXPECT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 1, 0, &extended, 1), 1u);
  ASSERT_TRUE(AwaitQueued(0, 1));
  ASSERT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, out, 10, 0), 1u);
  EXPECT_EQ(out[0].canId, 0x1ABCDEu);
  EXPECT_EQ(out[0].isExtended, 1);
}

TEST_F(TransmitReceive, ReceiveWaitsForTheFirstFrame) {
  CanFrame out[4];
  EXPECT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 1, 0, out, 4, 0), 0u);
  EXPECT_GE(ElapsedMs([&] { EXPECT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 1, 0, out, 4, 100), 0u); }),
            90);
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const CanFrame frame = Frame(0x42);
    VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, &frame, 1);
  });
  EXPECT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 1, 0, out, 4, 5000), 1u);
  sender.join();
  EXPECT_EQ(out[0].canId, 0x42u);
  ASSERT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, out, 1), 1u);
  ASSERT_TRUE(AwaitQueued(1, 1));
  EXPECT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 1, 0, out, 0, 0), 0u);  // no room: frames stay
  EXPECT_EQ(VCI_ClearBuffer(KORLIN_DEVICE_TYPE, 1, 0), 1u);
  EXPECT_EQ(VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, 1, 0), 0u);
}

// The frame-in transfers a driver may send besides whole ones: an empty one
// is an empty read (the device stays), one of more than 64 frames brings its
// first 64 and records an overrun on the device.
TEST_F(TransmitReceive, EmptyAndOverlongTransfersKeepTheDevice) {
  sim::Adapter& a = *adapters[0].adapter;
  a.SendRaw(PipeRole::kFramesIn, NumberedDeviceFrames(65, 0x02));  // channel 0, two data bytes
  // Empty ones behind it, taken while the receiver files the frames before
  // them as well as by a read that waits.
  for (int i = 0; i < 3; ++i) a.SendRaw(PipeRole::kFramesIn, {});
  ASSERT_TRUE(AwaitQueued(0, 64));
  CanFrame out[65];
  const std::uint32_t taken = VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, out, 65, 0);
  ASSERT_GE(taken, 64u);  // a Windows message-mode pipe hands the rest to the next read
  for (std::uint32_t i = 0; i < 64; ++i) EXPECT_EQ(out[i].timestamp, i);
  ErrorInfo error{};
  ASSERT_EQ(VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, KORLIN_DEVICE_ERROR, &error), 1u);
  EXPECT_EQ(error.code, KORLIN_ERR_OVERRUN);

  // The device is still open and receiving. Where the pipe hands the rest of
  // the overlong transfer to the next read, its 65th frame may be filed only
  // now, before the new one: once, in all.
  const CanFrame frame = Frame(0x77);
  ASSERT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 1, 0, &frame, 1), 1u);
  std::uint32_t rest = taken - 64;
  CanFrame next{};
  do {
    ASSERT_TRUE(AwaitQueued(0, 1));
    ASSERT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, &next, 1, 0), 1u);
    if (next.canId != 0x77u) {
      EXPECT_EQ(next.timestamp, 64u);
      ++rest;
    }
  } while (next.canId != 0x77u && rest <= 1);
  EXPECT_EQ(next.canId, 0x77u);
  EXPECT_LE(rest, 1u);
}

TEST_F(TransmitReceive, ShortAcknowledgementEndsTheTransmit) {
  adapters[0].adapter->SetAckFault(AckFault{AckFaultKind::kShorten, 0, 2, -1});
  std::vector<CanFrame> frames(7, Frame(0x10));
  // The first batch of one is accepted whole; the second is cut to two.
  EXPECT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, frames.data(), 7), 3u);
  EXPECT_EQ(WriteSizes(0), (std::vector<std::size_t>{19, 57}));
  ErrorInfo error{};
  VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, 0, &error);
  EXPECT_EQ(error.code, 0u);
}

TEST_F(TransmitReceive, MissingAcknowledgementFailsAfterItsWait) {
  adapters[0].adapter->SetAckFault(AckFault{AckFaultKind::kDrop, 0, 0, -1});
  std::vector<CanFrame> frames(7, Frame(0x10));
  const auto ms =
      ElapsedMs([&] { EXPECT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, frames.data(), 7), 0u); });
  EXPECT_GE(ms, 1900);
  EXPECT_EQ(WriteSizes(0), (std::vector<std::size_t>{19}));
  ErrorInfo error{};
  VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, 0, &error);
  EXPECT_EQ(error.code, KORLIN_ERR_COMMAND_FAILED);
}

TEST_F(TransmitReceive, BadArgumentsSendNothing) {
  const CanFrame frame = Frame(1);
  EXPECT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, &frame, 0), 0u);
  EXPECT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 2, &frame, 1), 0u);
  EXPECT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, nullptr, 1), 0u);
  EXPECT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 40, 0, &frame, 1), 0u);
  EXPECT_TRUE(WriteSizes(0).empty());
  EXPECT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 5, 0, &frame, 1), 0u);  // not open
  ErrorInfo error{};
  VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 5, 0, &error);
  EXPECT_EQ(error.code, KORLIN_ERR_COMMAND_FAILED);
}

class OldFirmware : public TransmitReceive {
 protected:
  OldFirmware() { firmware = 0x0101; }
};

TEST_F(OldFirmware, BatchesGoOutWithoutWaiting) {
  adapters[0].adapter->SetAckFault(AckFault{AckFaultKind::kDrop, 0, 0, -1});
  std::vector<CanFrame> frames(5, Frame(0x20));
  EXPECT_LT(
      ElapsedMs([&] { EXPECT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, frames.data(), 5), 5u); }),
      1500);
  EXPECT_EQ(WriteSizes(0, 2), (std::vector<std::size_t>{38, 57}));
}

}  // namespace
}  // namespace korlin::test
