// SPDX-License-Identifier: MIT

#include "hub/fanout/served_channel.h"

#include <algorithm>

#include "tools/can_text.h"

namespace korlin::hub {

ServedChannel::ServedChannel(int index, const ChannelSettings& settings, std::size_t transmitQueue)
    : index_(index),
      ref_(settings.ref),
      name_(tools::InterfaceName(settings.ref.device,
                                 static_cast<std::uint32_t>(settings.ref.channel))),
      transmitCapacity_(transmitQueue),
      settings_(settings) {}

ChannelSettings ServedChannel::Settings() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return settings_;
}

void ServedChannel::SetSetup(const tools::ChannelSetup& setup) {
  std::lock_guard<std::mutex> lock(stateLock_);
  settings_.setup = setup;
}

bool ServedChannel::Add(SubscriberId id, Sink* sink, bool ownMessages, std::string* why) {
  std::lock_guard<std::mutex> lock(subscribersLock_);
  if (!available_) {
    *why = name_ + " is not available: its adapter is not there";
    return false;
  }
  subscribers_.push_back({id, sink, ownMessages});
  return true;
}

void ServedChannel::Remove(SubscriberId id) {
  std::lock_guard<std::mutex> lock(subscribersLock_);
  std::erase_if(subscribers_, [id](const Subscriber& s) { return s.id == id; });
}

void ServedChannel::SetOwnMessages(SubscriberId id, bool on) {
  std::lock_guard<std::mutex> lock(subscribersLock_);
  for (Subscriber& s : subscribers_) {
    if (s.id == id) s.ownMessages = on;
  }
}

void ServedChannel::DeliverReceived(const Event* events, std::size_t count) {
  if (count == 0) return;
  std::lock_guard<std::mutex> lock(subscribersLock_);
  for (const Subscriber& s : subscribers_) s.sink->Deliver(events, count);
}

void ServedChannel::Open() {
  {
    std::lock_guard<std::mutex> lock(transmitLock_);
    transmitOpen_ = true;
  }
  std::lock_guard<std::mutex> lock(subscribersLock_);
  available_ = true;
}

void ServedChannel::Close(const std::string& why) {
  std::deque<PendingFrame> waiting;
  {
    std::lock_guard<std::mutex> lock(transmitLock_);
    transmitOpen_ = false;
    waiting.swap(transmitQueue_);
  }
  transmitReady_.notify_all();
  std::vector<PendingFrame> refused(waiting.begin(), waiting.end());
  Refuse(refused.data(), refused.size(), why);
  std::lock_guard<std::mutex> lock(subscribersLock_);
  available_ = false;
  for (const Subscriber& s : subscribers_) s.sink->Ended(why);
  subscribers_.clear();
}

SendResult ServedChannel::Enqueue(SubscriberId origin, const CanFrame* frames, std::size_t count,
                                  const std::shared_ptr<JobTicket>& job) {
  SendResult result;
  {
    // A subscription that ended with its adapter's loss is still known to
    // the fan-out until its front end unsubscribes, which may be after the
    // adapter came back: its sends and jobs must not resume.
    std::lock_guard<std::mutex> subscribers(subscribersLock_);
    const bool subscribed = std::any_of(subscribers_.begin(), subscribers_.end(),
                                        [origin](const Subscriber& s) { return s.id == origin; });
    std::lock_guard<std::mutex> lock(transmitLock_);
    if (!transmitOpen_) {
      result.refusal = name_ + " is not available";
    } else if (!subscribed) {
      result.refusal = name_ + ": the subscription has ended";
    } else {
      const std::size_t room =
          transmitCapacity_ - std::min(transmitCapacity_, transmitQueue_.size());
      const std::size_t taken = std::min(room, count);
      for (std::size_t i = 0; i < taken; ++i) transmitQueue_.push_back({origin, frames[i], job});
      result.queued = static_cast<std::uint32_t>(taken);
      if (taken < count) result.refusal = name_ + ": too many frames waiting to be sent";
    }
  }
  if (result.queued > 0) transmitReady_.notify_one();
  return result;
}

std::size_t ServedChannel::TakeBatch(PendingFrame* batch) {
  std::unique_lock<std::mutex> lock(transmitLock_);
  transmitReady_.wait(lock, [this] { return !transmitOpen_ || !transmitQueue_.empty(); });
  if (!transmitOpen_) return 0;
  std::size_t n = 0;
  while (n < kTransmitBatch && !transmitQueue_.empty()) {
    batch[n++] = std::move(transmitQueue_.front());
    transmitQueue_.pop_front();
  }
  return n;
}

void ServedChannel::Transmitted(const PendingFrame* batch, std::size_t count, std::size_t sent,
                                std::int64_t micros, const std::string& reason) {
  count = std::min(count, kTransmitBatch);
  sent = std::min(sent, count);
  std::uint64_t bytes = 0;
  Event echoes[kTransmitBatch];
  const std::size_t echoCount = sent;
  for (std::size_t i = 0; i < echoCount; ++i) {
    echoes[i].kind = Event::Kind::kFrame;
    echoes[i].channel = static_cast<std::uint16_t>(index_);
    echoes[i].origin = batch[i].origin;
    echoes[i].micros = micros;
    echoes[i].frame = batch[i].frame;
    echoes[i].frame.hasTimestamp = 0;
    echoes[i].frame.timestamp = 0;
    bytes += batch[i].frame.isRemote ? 0 : std::min<std::uint8_t>(batch[i].frame.length & 0x0F, 8);
  }
  txFrames_.fetch_add(sent, std::memory_order_relaxed);
  txBytes_.fetch_add(bytes, std::memory_order_relaxed);
  for (std::size_t i = 0; i < sent; ++i) {
    if (batch[i].job) {
      batch[i].job->refusedLast.store(false);
      batch[i].job->waiting.store(false);
    }
  }
  {
    std::lock_guard<std::mutex> lock(subscribersLock_);
    for (const Subscriber& s : subscribers_) {
      // Runs of the batch that this subscriber gets: all, or all but its own.
      std::size_t i = 0;
      while (i < echoCount) {
        std::size_t j = i;
        while (j < echoCount && (s.ownMessages || echoes[j].origin != s.id)) ++j;
        if (j > i) s.sink->Deliver(echoes + i, j - i);
        i = j + 1;
      }
    }
    // Each sender hears of its own frames that went out, in one outcome.
    for (std::size_t i = 0; i < sent; ++i) {
      if (batch[i].job) continue;
      bool reported = false;
      for (std::size_t k = 0; k < i; ++k)
        reported = reported || (!batch[k].job && batch[k].origin == batch[i].origin);
      if (reported) continue;
      SendOutcome outcome;
      outcome.channel = static_cast<std::uint16_t>(index_);
      for (std::size_t k = i; k < sent; ++k) {
        if (!batch[k].job && batch[k].origin == batch[i].origin) ++outcome.sent;
      }
      Report(batch[i].origin, outcome);
    }
  }
  Refuse(batch + sent, count - sent, reason);
}

void ServedChannel::Refuse(const PendingFrame* frames, std::size_t count,
                           const std::string& reason) {
  if (count == 0) return;
  txRefused_.fetch_add(count, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(subscribersLock_);
  for (std::size_t i = 0; i < count; ++i) {
    const PendingFrame& f = frames[i];
    if (f.job) {
      f.job->waiting.store(false);
      // A job that keeps being refused says so once, not every period.
      if (f.job->refusedLast.exchange(true)) continue;
    }
    SendOutcome outcome;
    outcome.channel = static_cast<std::uint16_t>(index_);
    outcome.refused = 1;
    outcome.job = f.job != nullptr;
    outcome.reason = reason;
    // Consecutive refusals of one sender's own frames go in one outcome.
    while (!f.job && i + 1 < count && frames[i + 1].origin == f.origin && !frames[i + 1].job) {
      ++outcome.refused;
      ++i;
    }
    Report(f.origin, outcome);
  }
}

void ServedChannel::Report(SubscriberId id, const SendOutcome& outcome) {
  for (const Subscriber& s : subscribers_) {
    if (s.id == id) s.sink->Sent(outcome);
  }
}

void ServedChannel::SetStarted(bool started) {
  std::lock_guard<std::mutex> lock(stateLock_);
  started_ = started;
}

bool ServedChannel::Started() const {
  std::lock_guard<std::mutex> lock(stateLock_);
  return started_;
}

void ServedChannel::SetStatus(const ChannelStatus& status) {
  std::lock_guard<std::mutex> lock(stateLock_);
  status_ = status;
  statusKnown_ = true;
}

void ServedChannel::CountReceived(std::uint64_t frames, std::uint64_t bytes) {
  rxFrames_.fetch_add(frames, std::memory_order_relaxed);
  rxBytes_.fetch_add(bytes, std::memory_order_relaxed);
}

ChannelSnapshot ServedChannel::Snapshot() const {
  ChannelSnapshot snapshot;
  snapshot.index = index_;
  snapshot.name = name_;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    snapshot.settings = settings_;
    snapshot.started = started_;
    snapshot.statusKnown = statusKnown_;
    snapshot.status = status_;
  }
  {
    std::lock_guard<std::mutex> lock(subscribersLock_);
    snapshot.available = available_;
    snapshot.subscribers = subscribers_.size();
  }
  snapshot.counters.rxFrames = rxFrames_.load();
  snapshot.counters.rxBytes = rxBytes_.load();
  snapshot.counters.txFrames = txFrames_.load();
  snapshot.counters.txBytes = txBytes_.load();
  snapshot.counters.txRefused = txRefused_.load();
  snapshot.counters.statusReports = statusReports_.load();
  return snapshot;
}

}  // namespace korlin::hub
