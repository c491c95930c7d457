#include "dll/frames/receiver.h"

#include <gtest/gtest.h>

#include <vector>

namespace korlin {
namespace {

std::vector<std::uint8_t> Frames(
    std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> statusAndFlags,
    std::uint32_t firstStamp = 0) {
  std::vector<std::uint8_t> out;
  std::uint32_t stamp = firstStamp;
  for (auto [status, flags] : statusAndFlags) {
    std::uint8_t frame[kDeviceFrameSize] = {};
    frame[0] = static_cast<std::uint8_t>(stamp);
    frame[1] = static_cast<std::uint8_t>(stamp >> 8);
    ++stamp;
    frame[4] = status;
    frame[6] = flags;
    out.insert(out.end(), frame, frame + kDeviceFrameSize);
  }
  return out;
}

class ReceiverTest : public ::testing::Test {
 protected:
  DeviceSlot& slot = *SlotFor(30);
  void TearDown() override {
    for (auto& queue : slot.rxQueue) queue.RemoveAll();
    for (auto& queue : slot.statusQueue) queue.RemoveAll();
    for (auto& record : slot.channelError) record = ErrorInfo{};
  }
};

TEST_F(ReceiverTest, SixtyFourFramesInOneReadKeepTheirOrder) {
  std::vector<std::uint8_t> read;
  for (std::uint32_t i = 0; i < kReadFrames; ++i) {
    const auto frame = Frames({{0, 0x08}}, i);
    read.insert(read.end(), frame.begin(), frame.end());
  }
  ASSERT_EQ(read.size(), kReadSize);
  StoreReceivedFrames(slot, read.data(), static_cast<std::uint32_t>(read.size()));
  ASSERT_EQ(slot.rxQueue[0].Count(), kReadFrames);
  CanFrame out[kReadFrames];
  ASSERT_EQ(slot.rxQueue[0].TakeOldest(out, kReadFrames), kReadFrames);
  for (std::uint32_t i = 0; i < kReadFrames; ++i) EXPECT_EQ(out[i].timestamp, i);
}

TEST_F(ReceiverTest, FramesAreFiledByChannelBitAndKind) {
  const auto read =
      Frames({{0, 0x00}, {0, 0x10}, {0, 0x20}, {0, 0x30}, {kStatusWarning, 0x00}, {0xE6, 0x10}});
  StoreReceivedFrames(slot, read.data(), static_cast<std::uint32_t>(read.size()));
  EXPECT_EQ(slot.rxQueue[0].Count(), 2u);  // channel fields 0 and 2
  EXPECT_EQ(slot.rxQueue[1].Count(), 2u);  // channel fields 1 and 3
  EXPECT_EQ(slot.statusQueue[0].Count(), 1u);
  EXPECT_EQ(slot.statusQueue[1].Count(), 1u);  // unknown codes are queued too
  EXPECT_EQ(slot.channelError[0].code, KORLIN_ERR_WARNING);
  EXPECT_EQ(slot.channelError[1].code, 0u);
}

TEST_F(ReceiverTest, TransferOfOneChannelsDataIsFiledUnderThatChannel) {
  struct {
    const char* name;
    std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> statusAndFlags;
    std::uint32_t channel0, channel1;
  } const cases[] = {
      {"channel fields 1 and 3", {{0, 0x18}, {0, 0x38}}, 0, 2},
      {"channel fields 0 and 2", {{0, 0x08}, {0, 0x28}}, 2, 0},
  };
  for (const auto& c : cases) {
    const auto read = Frames(c.statusAndFlags);
    StoreReceivedFrames(slot, read.data(), static_cast<std::uint32_t>(read.size()));
    EXPECT_EQ(slot.rxQueue[0].Count(), c.channel0) << c.name;
    EXPECT_EQ(slot.rxQueue[1].Count(), c.channel1) << c.name;
    EXPECT_EQ(slot.statusQueue[0].Count() + slot.statusQueue[1].Count(), 0u) << c.name;
    TearDown();
  }
}

TEST_F(ReceiverTest, TrailingPartialFrameIsDropped) {
  const auto read = Frames({{0, 0x00}, {0, 0x00}, {0, 0x00}});
  StoreReceivedFrames(slot, read.data(), 40);
  EXPECT_EQ(slot.rxQueue[0].Count(), 2u);
  StoreReceivedFrames(slot, read.data(), 18);
  EXPECT_EQ(slot.rxQueue[0].Count(), 2u);
}

TEST_F(ReceiverTest, StatusQueueKeepsTheLatestThousand) {
  for (std::uint32_t i = 0; i < kStatusQueueLimit + 1; ++i) {
    const auto frame = Frames({{kStatusOverrun, 0x10}}, i);
    StoreReceivedFrames(slot, frame.data(), kDeviceFrameSize);
  }
  FrameQueue& queue = slot.statusQueue[1];
  ASSERT_EQ(queue.Count(), kStatusQueueLimit);
  EXPECT_EQ(queue.CopyOldest().timestamp, 1u);  // the first one was pushed out
  EXPECT_EQ(slot.rxQueue[1].Count(), 0u);
}

}  // namespace
}  // namespace korlin
