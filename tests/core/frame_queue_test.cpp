// SPDX-License-Identifier: MIT

#include "dll/base/frame_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// A wait of 0 only polls, so an unsignalled queue returns false at once.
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
  // An append after the empty removal shows that the removal has not upset the queue's positions.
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
    // A take returns what is left when less than the full 777 is held. After one single removal
    // and twelve full takes 9325 frames are gone, so the last take returns 675.
    const std::uint32_t n = queue.TakeOldest(out.data(), static_cast<std::uint32_t>(out.size()));
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i].canId, next++);
  }
  EXPECT_EQ(next, kFrames);
  EXPECT_FALSE(Signalled(queue));
  EXPECT_EQ(queue.TakeOldest(out.data(), 5), 0u);
}

// A run beyond the limit pushes out the oldest frames, queued or its own,
// as one Append, Count and RemoveOldest per frame would.
TEST(FrameQueue, AppendRunKeepsTheNewestWithinTheLimit) {
  struct {
    const char* name;
    std::uint32_t queued, appended, limit;
    std::uint32_t count, oldest;
  } const cases[] = {
      {"under the limit", 3, 4, 10, 7, 0},
      {"the run pushes out the oldest queued", 8, 4, 10, 10, 2},
      {"a run longer than the limit keeps its own newest", 0, 12, 10, 10, 2},
      {"frames pushed out across blocks", 3000, 64, 1000, 1000, 2064},
  };
  for (const auto& c : cases) {
    FrameQueue queue;
    for (std::uint32_t i = 0; i < c.queued; ++i) queue.Append(FrameWithId(i));
    std::vector<CanFrame> run;
    for (std::uint32_t i = 0; i < c.appended; ++i) run.push_back(FrameWithId(c.queued + i));
    queue.AppendRun(run.data(), c.appended, FrameQueue::Wake::kNow, c.limit);
    EXPECT_EQ(queue.Count(), c.count) << c.name;
    std::vector<CanFrame> out(c.count);
    ASSERT_EQ(queue.TakeOldest(out.data(), c.count), c.count) << c.name;
    for (std::uint32_t i = 0; i < c.count; ++i) ASSERT_EQ(out[i].canId, c.oldest + i) << c.name;
    EXPECT_FALSE(Signalled(queue)) << c.name;
  }
}

// Waits for the threads' WaitNotEmpty calls to end, waking them again and
// again (a thread may not have begun its wait at the first wake).
void WakeUntilDone(FrameQueue& queue, std::atomic<int>& done, int threads) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done.load() < threads && std::chrono::steady_clock::now() < giveUp) {
    queue.WakeWaiters();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A wake ends the waits under way, empty queue or not; afterwards the event
// follows the queue again, so a wait that begins on the empty queue waits
// out its time.
TEST(FrameQueue, WakeWaitersEndsTheWaitsUnderWayOnly) {
  for (const std::uint32_t queued : {0u, 2u}) {
    FrameQueue queue;
    for (std::uint32_t i = 0; i < queued; ++i) queue.Append(FrameWithId(i));
    queue.WakeWaiters();  // no wait under way: nothing changes
    EXPECT_EQ(Signalled(queue), queued != 0);
    constexpr int kWaiters = 3;
    std::atomic<int> done{0}, signalled{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < kWaiters; ++w) {
      waiters.emplace_back([&] {
        if (queue.WaitNotEmpty(60000) == platform::WaitResult::kSignalled) ++signalled;
        ++done;
      });
    }
    WakeUntilDone(queue, done, kWaiters);
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(signalled.load(), kWaiters) << queued;
    EXPECT_EQ(Signalled(queue), queued != 0) << queued;
    EXPECT_EQ(queue.WaitNotEmpty(queued != 0 ? 0 : 30),
              queued != 0 ? platform::WaitResult::kSignalled : platform::WaitResult::kTimeout);
  }
}

// Wakes that race waits ending by their time-out, frames coming and going
// meanwhile, never leave the event set on an empty queue.
TEST(FrameQueue, WakesRacingTimeoutsLeaveTheEventFollowingTheQueue) {
  FrameQueue queue;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&queue, &stop, w] {
      while (!stop.load()) queue.WaitNotEmpty(static_cast<std::uint32_t>(w % 2));
    });
  }
  threads.emplace_back([&queue, &stop] {
    CanFrame out[4];
    for (std::uint32_t i = 0; !stop.load(); ++i) {
      queue.Append(FrameWithId(i));
      queue.TakeOldest(out, 4);
    }
  });
  for (int i = 0; i < 20000; ++i) queue.WakeWaiters();
  stop.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_FALSE(Signalled(queue));
  queue.Append(FrameWithId(1));
  EXPECT_TRUE(Signalled(queue));
  queue.RemoveOldest();
  EXPECT_FALSE(Signalled(queue));
}

TEST(FrameQueue, ConcurrentAppendAndRemoveLoseNothing) {
  FrameQueue queue;
  constexpr std::uint32_t kPerProducer = 20000;
  constexpr int kProducers = 3;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      // The producer sits in the top byte and its sequence below: producer 2's sixth frame is
      // 0x02000005. The sequence stays under 20000 and never reaches the top byte.
      for (std::uint32_t i = 0; i < kPerProducer; ++i) queue.Append(FrameWithId(p << 24 | i));
    });
  }
  std::uint32_t lastSeen[kProducers];
  // Adding 1 to ~0u wraps to 0, so the first frame of each producer is checked like the others.
  for (auto& last : lastSeen) last = ~0u;
  std::uint32_t taken = 0;
  CanFrame out[64];
  while (taken < kPerProducer * kProducers) {
    // The wait is bounded, so a lost frame or signal ends the loop and fails the final count
    // instead of hanging the test.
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
