// SPDX-License-Identifier: MIT
// A subscriber's bounded queue: its oldest events go first and are counted,
// outcomes and the end are never dropped, and a wake-up comes once per Take
// that found nothing.
#include <gtest/gtest.h>

#include <atomic>

#include "hub/fanout/bounded_queue.h"

namespace korlin::hub {
namespace {

Event Numbered(std::uint32_t n) {
  Event e;
  e.frame.canId = n;
  return e;
}

TEST(BoundedQueue, DropsTheOldestAndCountsThem) {
  BoundedQueue queue(4, nullptr);
  Event events[6];
  for (std::uint32_t i = 0; i < 6; ++i) events[i] = Numbered(i);
  queue.Deliver(events, 3);
  queue.Deliver(events + 3, 3);
  BoundedQueue::Batch batch;
  ASSERT_TRUE(queue.Take(10, &batch));
  ASSERT_EQ(batch.events.size(), 4u);
  EXPECT_EQ(batch.events.front().frame.canId, 2u);
  EXPECT_EQ(batch.events.back().frame.canId, 5u);
  EXPECT_EQ(batch.dropped, 2u);
  // A batch larger than the queue keeps its newest.
  queue.Deliver(events, 6);
  ASSERT_TRUE(queue.Take(10, &batch));
  EXPECT_EQ(batch.events.front().frame.canId, 2u);
  EXPECT_EQ(queue.Dropped(), 4u);
}

TEST(BoundedQueue, KeepsOutcomesAndTheEndBehindTheEvents) {
  BoundedQueue queue(2, nullptr);
  Event events[3] = {Numbered(1), Numbered(2), Numbered(3)};
  queue.Sent(SendOutcome{0, 1, 0, false, ""});
  queue.Deliver(events, 3);
  queue.Ended("adapter 0 was unplugged");
  queue.Deliver(events, 1);  // after the end: nothing
  BoundedQueue::Batch batch;
  ASSERT_TRUE(queue.Take(1, &batch));
  EXPECT_EQ(batch.outcomes.size(), 1u);
  EXPECT_FALSE(batch.ended.has_value());  // events still wait
  ASSERT_TRUE(queue.Take(10, &batch));
  EXPECT_EQ(batch.events.size(), 1u);
  ASSERT_TRUE(batch.ended.has_value());
  EXPECT_EQ(*batch.ended, "adapter 0 was unplugged");
}

// A job's refusals may come every period while nobody takes them.
TEST(BoundedQueue, AddsTheRefusalsOfCyclicJobsIntoOneOutcome) {
  BoundedQueue queue(4, nullptr);
  for (int i = 0; i < 1000; ++i) queue.Sent(SendOutcome{0, 0, 1, true, "no acknowledgement"});
  queue.Sent(SendOutcome{0, 1, 0, false, ""});
  queue.Sent(SendOutcome{1, 0, 1, true, "bus off"});
  BoundedQueue::Batch batch;
  ASSERT_TRUE(queue.Take(10, &batch));
  ASSERT_EQ(batch.outcomes.size(), 3u);
  EXPECT_EQ(batch.outcomes[0].refused, 1000u);
  EXPECT_EQ(batch.outcomes[0].reason, "no acknowledgement");
  EXPECT_EQ(batch.outcomes[1].sent, 1u);
  EXPECT_EQ(batch.outcomes[2].channel, 1u);
}

TEST(BoundedQueue, WakesOnceAfterATakeFoundNothing) {
  std::atomic<int> wakes{0};
  BoundedQueue queue(8, [&] { ++wakes; });
  Event e = Numbered(1);
  queue.Deliver(&e, 1);
  EXPECT_EQ(wakes.load(), 0);  // nobody waited
  BoundedQueue::Batch batch;
  EXPECT_TRUE(queue.Take(8, &batch));
  EXPECT_FALSE(queue.Take(8, &batch));
  queue.Deliver(&e, 1);
  queue.Deliver(&e, 1);
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_TRUE(queue.Take(8, &batch));
  EXPECT_EQ(batch.events.size(), 2u);
}

}  // namespace
}  // namespace korlin::hub
