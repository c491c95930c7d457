// SPDX-License-Identifier: MIT
// The fan-out on virtual adapters published in-process, through the built
// library: sends of all subscribers in order and in the library's batches
// of three, echoed to the others only; status reports as events; the
// channel controls and snapshots a front end reads; loss and return.
#include "hub/fanout/fanout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hub/fanout/bounded_queue.h"
#include "tests/support/sim_rig.h"

namespace korlin::hub {
namespace {

using std::chrono::milliseconds;

// Waits for what `ready` says is there, taking from the queue meanwhile.
bool Collect(BoundedQueue& queue, BoundedQueue::Batch* all,
             const std::function<bool(const BoundedQueue::Batch&)>& ready, double seconds = 10) {
  // The steady clock keeps the limit right if the system time is set meanwhile. On a time-out,
  // what was gathered so far stays in `all`.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  BoundedQueue::Batch batch;
  while (std::chrono::steady_clock::now() < end) {
    // The queue is emptied before `ready` is asked, so a caller may find more in `all` than it
    // waited for. An end leaves this loop at once, and `ready` then sees it along with the events
    // and outcomes that came before.
    while (queue.Take(1000, &batch)) {
      all->events.insert(all->events.end(), batch.events.begin(), batch.events.end());
      all->outcomes.insert(all->outcomes.end(), batch.outcomes.begin(), batch.outcomes.end());
      if (batch.ended) all->ended = batch.ended;
      if (batch.ended) break;
    }
    if (ready(*all)) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// The data byte is the low byte of the identifier, so 0x321 carries 0x21.
CanFrame Frame(std::uint32_t id) {
  CanFrame f{};
  f.canId = id;
  f.length = 1;
  f.data[0] = static_cast<std::uint8_t>(id);
  return f;
}

// Two adapters share one bus, but the fan-out is given only channel 0 of device 0, which is a_.
// The rig is a member, so it outlives the FanOut that each test makes as a local.
class FanOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.ok());
    a_ = &rig_.AddAdapter("a");
    b_ = &rig_.AddAdapter("b");
    rig_.Join("can0", {a_, b_}, {0});
    // b_ has no host here; its started channel is what acknowledges the frames a_ sends.
    sim::StartPeerChannel(*b_, 0);
  }

  FanOutSettings Settings(bool configurable = false) {
    FanOutSettings s;
    ChannelSettings c;
    c.ref = {0, 0};
    c.configurable = configurable;
    s.channels.push_back(c);
    // A short interval lets a replugged adapter be found again well within the limits the tests
    // wait for.
    s.reopenEvery = 0.05;
    return s;
  }

  // Start may return before the channel is open, so the tests poll for it, 500 times 10 ms or
  // about 5 s at most, before they subscribe.
  bool WaitOpen(FanOut& fanout) {
    for (int i = 0; i < 500; ++i) {
      if (fanout.Channel(0).available) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  test::SimRig rig_;
  sim::Adapter* a_ = nullptr;
  sim::Adapter* b_ = nullptr;
};

TEST_F(FanOutTest, SendsGoOutInOrderInBatchesOfThreeAndReachTheOthersOnly) {
  BoundedQueue senderQueue(1000, nullptr), otherQueue(1000, nullptr);  // outlive the fan-out
  FanOut fanout(Settings());
  fanout.Start();
  ASSERT_TRUE(WaitOpen(fanout));
  std::string why;
  const SubscriberId sender = fanout.Subscribe(0, &senderQueue, {}, &why);
  const SubscriberId other = fanout.Subscribe(0, &otherQueue, {}, &why);
  // An id of 0 means the subscription was refused, and `why` then holds the reason.
  ASSERT_NE(sender, 0u) << why;
  ASSERT_NE(other, 0u) << why;
  // Anything the adapter recorded while it was being opened is dropped, so that the batches
  // counted below come from this one Send.
  a_->ClearRecorded();
  CanFrame frames[7];
  for (std::uint32_t i = 0; i < 7; ++i) frames[i] = Frame(0x100 + i);
  ASSERT_EQ(fanout.Send(sender, frames, 7).queued, 7u);

  BoundedQueue::Batch got;
  ASSERT_TRUE(Collect(otherQueue, &got, [](const auto& b) { return b.events.size() >= 7; }));
  for (std::uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(got.events[i].frame.canId, 0x100 + i);
    // The origin tells a subscriber whose frame it is looking at.
    EXPECT_EQ(got.events[i].origin, sender);
  }
  BoundedQueue::Batch own;
  // The outcome of one Send may come in several parts, so their counts are added up. The sum
  // starts from 0 at each poll because `own` keeps all outcomes gathered so far.
  ASSERT_TRUE(Collect(senderQueue, &own, [](const auto& b) {
    std::uint32_t sent = 0;
    for (const SendOutcome& o : b.outcomes) sent += o.sent;
    return sent == 7;
  }));
  EXPECT_TRUE(own.events.empty());  // its own frames only when asked
  // The adapter got them as the library writes them: 3, 3, 1.
  std::vector<std::size_t> batches;
  for (const sim::HostMessage& m : a_->Recorded(sim::PipeRole::kFramesOut)) {
    // A frame takes 19 bytes on the pipe, so a transfer of 57 bytes counts as three frames.
    batches.push_back(m.bytes.size() / 19);
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{3, 3, 1}));
  EXPECT_EQ(fanout.Channel(0).counters.txFrames, 7u);
}

TEST_F(FanOutTest, StatusReportsComeAsEventsAndStateIsRead) {
  BoundedQueue queue(1000, nullptr);
  FanOut fanout(Settings());
  fanout.Start();
  ASSERT_TRUE(WaitOpen(fanout));
  std::string why;
  ASSERT_NE(fanout.Subscribe(0, &queue, {}, &why), 0u);
  a_->InjectStatus(0, KORLIN_STATUS_ERROR_WARNING);
  BoundedQueue::Batch got;
  ASSERT_TRUE(Collect(queue, &got, [](const auto& b) { return !b.events.empty(); }));
  EXPECT_EQ(got.events[0].kind, Event::Kind::kStatus);
  EXPECT_EQ(got.events[0].frame.statusCode, KORLIN_STATUS_ERROR_WARNING);
  // The event does not show that the channel's state has been read as well, so the snapshot is
  // polled on its own, for about 3 s at most.
  for (int i = 0; i < 300 && !fanout.Channel(0).statusKnown; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  const ChannelSnapshot snapshot = fanout.Channel(0);
  EXPECT_TRUE(snapshot.statusKnown);
  EXPECT_TRUE(snapshot.started);
  EXPECT_EQ(snapshot.name, "korlin0.0");
  EXPECT_EQ(snapshot.counters.statusReports, 1u);
  const std::vector<AdapterSnapshot> adapters = fanout.Adapters();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_TRUE(adapters[0].present);
  EXPECT_EQ(std::string(adapters[0].board.hardwareType).substr(0, 6), "KORLIN");
}

TEST_F(FanOutTest, AConfigurableChannelStopsAndStartsWithANewTiming) {
  // This fan-out is never started: the refusal must come from the channel's setting alone, with no
  // adapter open.
  FanOut fixed(Settings(false));
  EXPECT_EQ(fixed.StopChannel(0), "korlin0.0 may not be stopped or re-timed here");
  fixed.Stop();

  BoundedQueue queue(100, nullptr);
  FanOut fanout(Settings(true));
  fanout.Start();
  ASSERT_TRUE(WaitOpen(fanout));
  std::string why;
  const SubscriberId id = fanout.Subscribe(0, &queue, {}, &why);
  EXPECT_EQ(fanout.StopChannel(0), "");
  // The stop is checked twice, at the simulated adapter and in the fan-out's own snapshot, since a
  // front end sees only the latter.
  EXPECT_FALSE(a_->Channel(0).started);
  EXPECT_FALSE(fanout.Channel(0).started);
  const CanFrame f = Frame(0x55);
  // A stopped channel still takes the frame into its queue; the refusal follows later as an
  // outcome with its reason, so `queued` alone does not mean sent.
  ASSERT_EQ(fanout.Send(id, &f, 1).queued, 1u);
  BoundedQueue::Batch got;
  ASSERT_TRUE(Collect(queue, &got, [](const auto& b) { return !b.outcomes.empty(); }));
  EXPECT_EQ(got.outcomes[0].refused, 1u);
  EXPECT_EQ(got.outcomes[0].reason, "korlin0.0 is stopped");

  tools::ChannelSetup setup;
  setup.timing = {0x00, 0x14};  // 1 Mbit/s
  EXPECT_EQ(fanout.StartChannel(0, setup), "");
  EXPECT_TRUE(a_->Channel(0).started);
  EXPECT_EQ(a_->Channel(0).bitRate, 1000000u);
  // The snapshot must show the new timing, not the one the fan-out was created with.
  EXPECT_EQ(fanout.Channel(0).settings.setup.timing, setup.timing);
}

TEST_F(FanOutTest, ALostAdapterEndsItsSubscriptionsAndComesBack) {
  // The second queue serves the subscription made on the return, so the end that reaches the first
  // cannot be mixed up with it.
  BoundedQueue queue(100, nullptr), again(100, nullptr);
  FanOut fanout(Settings());
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::uint32_t, bool>> changes;
  SubscriberId resubscribed = 0;
  std::string resubscribeWhy;
  // Subscribing from inside the callback demands that the fan-out holds no lock that Subscribe
  // needs, and that the channel is already available when the return is announced. `resubscribed`
  // is set before the change is recorded under the lock, so the test may read it once it has seen
  // both changes.
  fanout.OnAdapterChange([&](std::uint32_t device, bool present) {
    // A front end subscribes again as soon as it hears of the return.
    if (present) resubscribed = fanout.Subscribe(0, &again, {}, &resubscribeWhy);
    std::lock_guard<std::mutex> hold(lock);
    changes.push_back({device, present});
    changed.notify_all();
  });
  fanout.Start();
  ASSERT_TRUE(WaitOpen(fanout));
  std::string why;
  ASSERT_NE(fanout.Subscribe(0, &queue, {}, &why), 0u);
  a_->Unplug();
  BoundedQueue::Batch got;
  ASSERT_TRUE(Collect(queue, &got, [](const auto& b) { return b.ended.has_value(); }));
  EXPECT_EQ(*got.ended, "adapter 0 was unplugged");
  // Refusal is checked before the replug; afterwards the adapter could be open again at any
  // moment.
  EXPECT_EQ(fanout.Subscribe(0, &queue, {}, &why), 0u);
  EXPECT_EQ(why, "korlin0.0 is not available: its adapter is not there");
  a_->Replug();
  {
    std::unique_lock<std::mutex> hold(lock);
    // The predicate also covers changes announced before this wait began. Exactly two are
    // expected, the loss and the return: the first opening must not be announced, or {0, true}
    // would come first.
    ASSERT_TRUE(
        changed.wait_for(hold, std::chrono::seconds(10), [&] { return changes.size() == 2; }));
    EXPECT_EQ(changes[0], (std::pair<std::uint32_t, bool>{0, false}));
    EXPECT_EQ(changes[1], (std::pair<std::uint32_t, bool>{0, true}));
  }
  EXPECT_NE(resubscribed, 0u) << resubscribeWhy;
  EXPECT_EQ(fanout.Adapters()[0].returns, 1);
}

// A front end may hear of the end late (its client does not read), and
// unsubscribes only then: until it does, the adapter may have come back.
TEST_F(FanOutTest, AnEndedSubscriptionSendsNothingOnceItsAdapterIsBack) {
  BoundedQueue queue(100, nullptr);
  FanOut fanout(Settings());
  fanout.Start();
  ASSERT_TRUE(WaitOpen(fanout));
  std::string why;
  const SubscriberId id = fanout.Subscribe(0, &queue, {}, &why);
  ASSERT_NE(id, 0u) << why;
  // The job gives the ended subscription something that would send by itself, without a further
  // call from its owner.
  CyclicJob job;
  job.periodMicros = 10000;
  job.frame = Frame(0x321);
  ASSERT_TRUE(fanout.AddJob(id, job, &why)) << why;
  a_->Unplug();
  BoundedQueue::Batch got;
  ASSERT_TRUE(Collect(queue, &got, [](const auto& b) { return b.ended.has_value(); }));
  a_->Replug();
  ASSERT_TRUE(WaitOpen(fanout));
  // Recording and counter are both taken afresh after the return, so frames the job sent before
  // the unplug do not count.
  a_->ClearRecorded();
  const std::uint64_t sentBefore = fanout.Channel(0).counters.txFrames;
  const CanFrame f = Frame(0x55);
  // The old id is still held by its owner, who has not unsubscribed, yet it must queue nothing on
  // the reopened channel.
  EXPECT_EQ(fanout.Send(id, &f, 1).queued, 0u);
  std::this_thread::sleep_for(milliseconds(200));  // twenty periods of the job
  // The adapter's record shows that nothing reached the device, and the counter that the fan-out
  // does not believe it sent anything.
  EXPECT_EQ(a_->Recorded(sim::PipeRole::kFramesOut).size(), 0u);
  EXPECT_EQ(fanout.Channel(0).counters.txFrames, sentBefore);
}

}  // namespace
}  // namespace korlin::hub
