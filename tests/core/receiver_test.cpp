// SPDX-License-Identifier: MIT

#include "dll/frames/receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace korlin {
namespace {

// Each pair becomes one frame, zero except for the status in byte 4, the flags in byte 6 and a
// timestamp that rises by one per frame. Only the low 16 bits of the stamp are written, low byte
// first, so 0x0105 becomes 05 01.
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

// One transfer of `n` frames of channel 0, numbered from `first` in their
// identifiers; every fourth a status frame (numbered alike) when
// `withStatus`.
std::vector<std::uint8_t> NumberedTransfer(std::uint32_t first, std::uint32_t n, bool withStatus) {
  std::vector<std::uint8_t> read(n * kDeviceFrameSize);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint8_t* frame = read.data() + i * kDeviceFrameSize;
    frame[4] = withStatus && (first + i) % 4 == 3 ? kStatusBusError : 0;
    frame[6] = 0x88;  // extended, 8 bytes, channel 0
    const std::uint32_t id = (first + i) << 3;
    for (int b = 0; b < 4; ++b) frame[7 + b] = static_cast<std::uint8_t>(id >> (8 * b));
  }
  return read;
}

// Several readers of one channel, VCI_ClearBuffer and VCI_GetReceiveNum
// race the receiver's filing, status frames among the data: each data
// frame reaches at most one reader (exactly one when nothing clears), each
// reader finds its frames in the order they came, never a status frame,
// and the count never shows more than was filed and not yet taken.
TEST_F(ReceiverTest, ReadersOfOneChannelTakeEachFrameOnceInOrderWhateverRacesThem) {
  constexpr std::uint32_t kTransfers = 3000;
  for (const bool clearing : {false, true}) {
    SCOPED_TRACE(clearing ? "with VCI_ClearBuffer" : "without VCI_ClearBuffer");
    std::vector<std::uint8_t> seen(kTransfers * kReadFrames, 0);
    std::atomic<std::uint32_t> filed{0}, taken{0};
    std::atomic<bool> filing{true};
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&, r] {
        CanFrame out[16];
        std::uint32_t last = 0;
        bool any = false;
        const std::uint32_t room = 1 + 5 * static_cast<std::uint32_t>(r);
        for (;;) {
          const std::uint32_t n = VCI_Receive(KORLIN_DEVICE_TYPE, 30, 0, out, room, 20);
          for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint32_t number = out[i].canId;
            if (out[i].statusCode != 0 || number % 4 == 3 || number >= seen.size() ||
                (any && number <= last)) {
              ++misses;
            } else {
              ++seen[number];  // one writer per frame unless one is handed out twice
            }
            last = number;
            any = true;
          }
          taken += n;
          if (n == 0 && !filing.load() && VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, 30, 0) == 0) {
            return;
          }
        }
      });
    }
    threads.emplace_back([&] {
      while (filing.load()) {
        const std::uint32_t before = taken.load();
        const std::uint32_t count = VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, 30, 0);
        if (!clearing && count > filed.load() - before) ++misses;
        if (clearing) VCI_ClearBuffer(KORLIN_DEVICE_TYPE, 30, 0);
        std::this_thread::yield();
      }
    });
    for (std::uint32_t t = 0; t < kTransfers; ++t) {
      const auto read = NumberedTransfer(t * kReadFrames, kReadFrames, /*withStatus=*/true);
      filed += kReadFrames - kReadFrames / 4;  // counted first: never short of the queue
      StoreReceivedFrames(slot, read.data(), kReadSize);
    }
    filing.store(false);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(misses.load(), 0);
    std::uint32_t once = 0, twice = 0;
    for (const std::uint8_t count : seen) {
      once += count == 1;
      twice += count > 1;
    }
    EXPECT_EQ(twice, 0u);
    if (!clearing) {
      EXPECT_EQ(once, filed.load());
    }
    EXPECT_EQ(taken.load(), once + twice);
    EXPECT_EQ(slot.channel[0].statusQueue.Count(), kStatusQueueLimit);
    slot.channel[0].statusQueue.RemoveAll();
  }
}

// Every frame wakes a reader asleep without a time-out: one frame at a
// time, the next filed only once the last was taken, so that a lost
// wake-up stops the exchange. Then the same while wakes of a close or a
// loss (WakeReceiveWaits) race the readers, which they must neither stop
// nor leave the queue's event out of step with the queue: the exchange
// goes on without them afterwards, and a wait on the empty queue waits.
TEST_F(ReceiverTest, NoFrameWaitsForAReaderAsleepWithoutATimeOut) {
  constexpr int kReaders = 2;
  std::atomic<std::uint32_t> taken{0};
  std::atomic<bool> done{false}, waking{false};
  std::atomic<int> readersLeft{kReaders};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      CanFrame out[1];
      while (!done.load()) {
        taken += VCI_Receive(KORLIN_DEVICE_TYPE, 30, 0, out, 1, platform::kInfinite);
      }
      --readersLeft;
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) {
      if (waking.load()) WakeReceiveWaits(slot);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The number of the frame that was never taken, or 0. Each phase is
  // 10000 frames, or fewer where the machine is so busy that each round
  // trip waits for a turn of the scheduler: three seconds of them.
  std::uint32_t next = 0;
  const auto exchange = [&](std::uint32_t frames) -> std::uint32_t {
    const auto phaseEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (const std::uint32_t end = next + frames;
         next < end && std::chrono::steady_clock::now() < phaseEnd; ++next) {
      const auto read = NumberedTransfer(next, 1, /*withStatus=*/false);
      StoreReceivedFrames(slot, read.data(), kDeviceFrameSize);
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (taken.load() != next + 1) {
        if (std::chrono::steady_clock::now() > giveUp) return next + 1;
        std::this_thread::yield();
      }
    }
    return 0;
  };
  EXPECT_EQ(exchange(10000), 0u);
  waking.store(true);
  EXPECT_EQ(exchange(10000), 0u);
  waking.store(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the last wake is over
  EXPECT_EQ(exchange(10000), 0u);
  done.store(true);
  // A reader may begin its last wait after a wake: wake until each has left.
  while (readersLeft.load() > 0) {
    WakeReceiveWaits(slot);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& thread : threads) thread.join();
  CanFrame out[1];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 30, 0, out, 1, 30), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
}

}  // namespace
}  // namespace korlin
