// SPDX-License-Identifier: MIT
// One served channel inside the fan-out: its subscribers and their
// delivery, its queue of frames to send, its counters and the state its
// adapter's owner last saw. No library calls: the adapter owner's threads
// feed it.
//
// Lock order: subscribersLock_ before transmitLock_ (Enqueue) and before a
// sink's own lock; stateLock_ is never held with another.
#ifndef KORLIN_HUB_FANOUT_SERVED_CHANNEL_H_
#define KORLIN_HUB_FANOUT_SERVED_CHANNEL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/fanout/fanout.h"

namespace korlin::hub {

// The library's batch: VCI_Transmit writes up to three frames at a time.
inline constexpr std::size_t kTransmitBatch = 3;

// A cyclic job's mark on the frames it queued.
struct JobTicket {
  std::atomic<bool> waiting{false};      // one of its frames waits to be sent
  std::atomic<bool> refusedLast{false};  // its last frame was refused (reported once)
};

struct PendingFrame {
  SubscriberId origin = 0;
  CanFrame frame{};
  std::shared_ptr<JobTicket> job;  // null for a subscriber's own send
};

class ServedChannel {
 public:
  ServedChannel(int index, const ChannelSettings& settings, std::size_t transmitQueue);

  int Index() const { return index_; }
  const std::string& Name() const { return name_; }
  const tools::ChannelRef& Ref() const { return ref_; }
  ChannelSettings Settings() const;
  void SetSetup(const tools::ChannelSetup& setup);

  // Subscribers. Add fails (with `why`) while the channel is unavailable.
  bool Add(SubscriberId id, Sink* sink, bool ownMessages, std::string* why);
  void Remove(SubscriberId id);
  void SetOwnMessages(SubscriberId id, bool on);

  // Received events: to every subscriber.
  void DeliverReceived(const Event* events, std::size_t count);

  // The adapter is open and the channel configured: subscriptions and sends
  // are taken.
  void Open();
  // The end of service: waiting frames are refused, every subscription ends
  // with `why`, and the transmit thread's TakeBatch returns 0.
  void Close(const std::string& why);

  // Sending. Enqueue takes what fits, in order, while the channel is open
  // and `origin` is one of its subscribers.
  SendResult Enqueue(SubscriberId origin, const CanFrame* frames, std::size_t count,
                     const std::shared_ptr<JobTicket>& job);
  // The transmit thread: waits for frames, takes up to kTransmitBatch in
  // order; 0 once closed.
  std::size_t TakeBatch(PendingFrame* batch);
  // The outcome of a batch: the first `sent` went out at `micros` (every
  // other subscriber gets them as received), the rest were refused for
  // `reason`.
  void Transmitted(const PendingFrame* batch, std::size_t count, std::size_t sent,
                   std::int64_t micros, const std::string& reason);

  // What the owner saw.
  void SetStarted(bool started);
  bool Started() const;
  void SetStatus(const ChannelStatus& status);
  void CountStatusReport() { statusReports_.fetch_add(1, std::memory_order_relaxed); }
  void CountReceived(std::uint64_t frames, std::uint64_t bytes);

  ChannelSnapshot Snapshot() const;

 private:
  struct Subscriber {
    SubscriberId id;
    Sink* sink;
    bool ownMessages;
  };
  void Report(SubscriberId id, const SendOutcome& outcome);  // subscribersLock_ held
  void Refuse(const PendingFrame* frames, std::size_t count, const std::string& reason);

  const int index_;
  const tools::ChannelRef ref_;
  const std::string name_;
  const std::size_t transmitCapacity_;

  mutable std::mutex subscribersLock_;
  std::vector<Subscriber> subscribers_;  // guarded by subscribersLock_
  bool available_ = false;               // guarded by subscribersLock_

  std::mutex transmitLock_;
  std::condition_variable transmitReady_;
  std::deque<PendingFrame> transmitQueue_;  // guarded by transmitLock_
  bool transmitOpen_ = false;               // guarded by transmitLock_

  mutable std::mutex stateLock_;
  ChannelSettings settings_;  // guarded by stateLock_
  bool started_ = false;
  bool statusKnown_ = false;
  ChannelStatus status_{};

  std::atomic<std::uint64_t> rxFrames_{0}, rxBytes_{0}, txFrames_{0}, txBytes_{0}, txRefused_{0},
      statusReports_{0};
};

}  // namespace korlin::hub

#endif  // KORLIN_HUB_FANOUT_SERVED_CHANNEL_H_
