#include "dll/base/frame_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "korlin.h"

namespace korlin {
namespace {

CanFrame FrameWithId(std::uint32_t id) {
  CanFrame frame{};
  frame.canId = id;
  return frame;
}

bool Signalled(FrameQueue& queue) {
  return platform::WaitFor(queue.notEmpty(), 0) == platform::WaitResult::kSignalled;
}

TEST(FrameQueue, NotEmptyIsSignalledExactlyWhileFramesAreHeld) {
  FrameQueue queue;
  EXPECT_FALSE(Signalled(queue));
  queue.Append(FrameWithId(1));
  EXPECT_TRUE(Signalled(queue));
  queue.Append(FrameWithId(2));
  EXPECT_TRUE(Signalled(queue));
  queue.RemoveOldest();
  EXPECT_TRUE(Signalled(queue));
  EXPECT_EQ(queue.CopyOldest().canId, 2u);
  queue.RemoveOldest();
  EXPECT_FALSE(Signalled(queue));
  EXPECT_EQ(queue.Count(), 0u);
}

TEST(FrameQueue, RemoveOldestOnEmptyQueueChangesNothing) {
  FrameQueue queue;
  queue.RemoveOldest();
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_FALSE(Signalled(queue));
  queue.Append(FrameWithId(7));
  EXPECT_EQ(queue.CopyOldest().canId, 7u);
}

TEST(FrameQueue, RemoveAllEmptiesAndResets) {
  FrameQueue queue;
  for (std::uint32_t i = 0; i < 5; ++i) queue.Append(FrameWithId(i));
  queue.RemoveAll();
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_FALSE(Signalled(queue));
}

// Across block boundaries, whatever the mix of single and bulk removals,
// frames come out in the order they went in.
TEST(FrameQueue, KeepsOrderAcrossBlocksAndBulkTakes) {
  FrameQueue queue;
  constexpr std::uint32_t kFrames = 10000;
  for (std::uint32_t i = 0; i < kFrames; ++i) queue.Append(FrameWithId(i));
  std::uint32_t next = 0;
  std::vector<CanFrame> out(777);
  while (queue.Count() != 0) {
    if (next % 3 == 0) {
      ASSERT_EQ(queue.CopyOldest().canId, next);
      queue.RemoveOldest();
      ++next;
      continue;
    }
    const std::uint32_t n = queue.TakeOldest(out.data(), static_cast<std::uint32_t>(out.size()));
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i].canId, next++);
  }
  EXPECT_EQ(next, kFrames);
  EXPECT_FALSE(Signalled(queue));
  EXPECT_EQ(queue.TakeOldest(out.data(), 5), 0u);
}

TEST(FrameQueue, ConcurrentAppendAndRemoveLoseNothing) {
  FrameQueue queue;
  constexpr std::uint32_t kPerProducer = 20000;
  constexpr int kProducers = 3;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (std::uint32_t i = 0; i < kPerProducer; ++i) queue.Append(FrameWithId(p << 24 | i));
    });
  }
  std::uint32_t lastSeen[kProducers];
  for (auto& last : lastSeen) last = ~0u;
  std::uint32_t taken = 0;
  CanFrame out[64];
  while (taken < kPerProducer * kProducers) {
    if (platform::WaitFor(queue.notEmpty(), 5000) != platform::WaitResult::kSignalled) break;
    const std::uint32_t n = queue.TakeOldest(out, 64);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t producer = out[i].canId >> 24;
      const std::uint32_t sequence = out[i].canId & 0xFFFFFF;
      ASSERT_EQ(sequence, lastSeen[producer] + 1);  // each producer's order holds
      lastSeen[producer] = sequence;
    }
    taken += n;
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(taken, kPerProducer * kProducers);
}

}  // namespace
}  // namespace korlin
