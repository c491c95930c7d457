#include "dll/frames/receiver.h"

#include <gtest/gtest.h>

#include <thread>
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
    for (ChannelReceive& channel : slot.channel) {
      channel.rxQueue.RemoveAll();
      channel.statusQueue.RemoveAll();
      channel.error = ErrorInfo{};
    }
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
  ASSERT_EQ(slot.channel[0].rxQueue.Count(), kReadFrames);
  CanFrame out[kReadFrames];
  ASSERT_EQ(slot.channel[0].rxQueue.TakeOldest(out, kReadFrames), kReadFrames);
  for (std::uint32_t i = 0; i < kReadFrames; ++i) EXPECT_EQ(out[i].timestamp, i);
}

TEST_F(ReceiverTest, FramesAreFiledByChannelBitAndKind) {
  const auto read =
      Frames({{0, 0x00}, {0, 0x10}, {0, 0x20}, {0, 0x30}, {kStatusWarning, 0x00}, {0xE6, 0x10}});
  StoreReceivedFrames(slot, read.data(), static_cast<std::uint32_t>(read.size()));
  EXPECT_EQ(slot.channel[0].rxQueue.Count(), 2u);  // channel fields 0 and 2
  EXPECT_EQ(slot.channel[1].rxQueue.Count(), 2u);  // channel fields 1 and 3
  EXPECT_EQ(slot.channel[0].statusQueue.Count(), 1u);
  EXPECT_EQ(slot.channel[1].statusQueue.Count(), 1u);  // unknown codes are queued too
  EXPECT_EQ(slot.channel[0].error.code, KORLIN_ERR_WARNING);
  EXPECT_EQ(slot.channel[1].error.code, 0u);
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
    EXPECT_EQ(slot.channel[0].rxQueue.Count(), c.channel0) << c.name;
    EXPECT_EQ(slot.channel[1].rxQueue.Count(), c.channel1) << c.name;
    EXPECT_EQ(slot.channel[0].statusQueue.Count() + slot.channel[1].statusQueue.Count(), 0u)
        << c.name;
    TearDown();
  }
}

TEST_F(ReceiverTest, TrailingPartialFrameIsDropped) {
  const auto read = Frames({{0, 0x00}, {0, 0x00}, {0, 0x00}});
  StoreReceivedFrames(slot, read.data(), 40);
  EXPECT_EQ(slot.channel[0].rxQueue.Count(), 2u);
  StoreReceivedFrames(slot, read.data(), 18);
  EXPECT_EQ(slot.channel[0].rxQueue.Count(), 2u);
}

// Whether status frames come one to a transfer or 64, the queue keeps the
// latest thousand.
TEST_F(ReceiverTest, StatusQueueKeepsTheLatestThousand) {
  for (const std::uint32_t perTransfer : {1u, kReadFrames}) {
    constexpr std::uint32_t kFrames = 1024;
    for (std::uint32_t first = 0; first < kFrames; first += perTransfer) {
      std::vector<std::uint8_t> read;
      for (std::uint32_t i = first; i < first + perTransfer; ++i) {
        const auto frame = Frames({{kStatusOverrun, 0x10}}, i);
        read.insert(read.end(), frame.begin(), frame.end());
      }
      StoreReceivedFrames(slot, read.data(), static_cast<std::uint32_t>(read.size()));
    }
    FrameQueue& queue = slot.channel[1].statusQueue;
    ASSERT_EQ(queue.Count(), kStatusQueueLimit) << perTransfer;
    EXPECT_EQ(queue.CopyOldest().timestamp, kFrames - kStatusQueueLimit) << perTransfer;
    EXPECT_EQ(slot.channel[1].rxQueue.Count(), 0u);
    TearDown();
  }
}

std::vector<std::uint32_t> Stamps(FrameQueue& queue) {
  std::vector<CanFrame> out(kReadFrames);
  out.resize(queue.TakeOldest(out.data(), kReadFrames));
  std::vector<std::uint32_t> stamps;
  for (const CanFrame& frame : out) stamps.push_back(frame.timestamp);
  return stamps;
}

// Both channels' frames alternating in one transfer, status frames among
// them: each channel's data frames and status frames keep their order, and
// the error record holds the effect of the channel's last status frame.
TEST_F(ReceiverTest, MixedTransferIsFiledInOrderByChannelAndKind) {
  std::vector<std::uint8_t> read;
  std::vector<std::uint32_t> data[2], status[2];
  const std::pair<std::uint32_t, std::uint8_t> statusAt[] = {
      {6, kStatusBusError}, {11, kStatusWarning}, {30, kStatusWarning}, {59, kStatusPassive}};
  for (std::uint32_t i = 0; i < kReadFrames; ++i) {
    const std::uint32_t channel = i % 2;
    std::uint8_t code = 0;
    for (const auto& [at, c] : statusAt) code = at == i ? c : code;
    (code != 0 ? status : data)[channel].push_back(i);
    const auto frame =
        Frames({{code, static_cast<std::uint8_t>((code != 0 ? 0 : 0x08) | channel << 4)}}, i);
    read.insert(read.end(), frame.begin(), frame.end());
  }
  StoreReceivedFrames(slot, read.data(), static_cast<std::uint32_t>(read.size()));
  for (std::uint32_t c = 0; c < kChannelCount; ++c) {
    EXPECT_EQ(Stamps(slot.channel[c].rxQueue), data[c]) << c;
    EXPECT_EQ(Stamps(slot.channel[c].statusQueue), status[c]) << c;
  }
  EXPECT_EQ(slot.channel[0].error.code, KORLIN_ERR_WARNING);
  EXPECT_EQ(slot.channel[1].error.code, KORLIN_ERR_PASSIVE);
}

// A reader per channel takes every frame of its channel once and in order
// while the receiver files transfers in which the channels alternate.
TEST_F(ReceiverTest, ReadersOfBothChannelsTakeTheirFramesOnceInOrder) {
  constexpr std::uint32_t kTransfers = 2000;
  constexpr std::uint32_t kPerChannel = kTransfers * kReadFrames / 2;
  std::vector<std::uint8_t> read(kReadSize);
  std::uint32_t mismatches[2] = {}, taken[2] = {};
  std::vector<std::thread> readers;
  for (std::uint32_t c = 0; c < kChannelCount; ++c) {
    readers.emplace_back([&, c] {
      CanFrame out[kReadFrames];
      for (std::uint32_t next = c; taken[c] < kPerChannel;) {
        const std::uint32_t n = VCI_Receive(KORLIN_DEVICE_TYPE, 30, c, out, kReadFrames, 5000);
        if (n == 0) return;  // nothing for five seconds: the counts below fail
        for (std::uint32_t i = 0; i < n; ++i, next += 2) {
          if (out[i].canId != (next & 0x7FF)) ++mismatches[c];
        }
        taken[c] += n;
      }
    });
  }
  for (std::uint32_t t = 0; t < kTransfers; ++t) {
    for (std::uint32_t i = 0; i < kReadFrames; ++i) {
      const std::uint32_t sequence = t * kReadFrames + i;
      std::uint8_t* frame = read.data() + i * kDeviceFrameSize;
      frame[6] = static_cast<std::uint8_t>(0x08 | (i % 2) << 4);
      const std::uint32_t id = (sequence & 0x7FF) << 5;
      for (int b = 0; b < 4; ++b) frame[7 + b] = static_cast<std::uint8_t>(id >> (8 * b));
    }
    StoreReceivedFrames(slot, read.data(), kReadSize);
  }
  for (auto& reader : readers) reader.join();
  for (std::uint32_t c = 0; c < kChannelCount; ++c) {
    EXPECT_EQ(taken[c], kPerChannel) << c;
    EXPECT_EQ(mismatches[c], 0u) << c;
    EXPECT_EQ(slot.channel[c].rxQueue.Count(), 0u) << c;
  }
}

}  // namespace
}  // namespace korlin
