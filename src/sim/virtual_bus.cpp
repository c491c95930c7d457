// SPDX-License-Identifier: MIT

#include "sim/virtual_bus.h"

#include <algorithm>

namespace korlin::sim {

VirtualBus::VirtualBus(std::string name, const RemoteFactory& remote) : name_(std::move(name)) {
  scheduler_ = std::thread([this] { Scheduler(); });
  if (remote) remote_ = remote(*this);
}

VirtualBus::~VirtualBus() {
  remote_.reset();  // its thread calls into the bus
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Joined without the lock, because the scheduler must take mutex_ again to leave its wait and
  // see stopping_.
  scheduler_.join();
}

void VirtualBus::Join(BusPort* port) {
  {
    std::lock_guard lock(mutex_);
    if (std::find(ports_.begin(), ports_.end(), port) == ports_.end()) ports_.push_back(port);
  }
  PortChanged();
}

// Frames the port still had queued are discarded, and the wake-up lets a sender blocked in
// Transmit return false. Deliveries run under mutex_, so the bus makes no further calls to the
// port once this returns.
void VirtualBus::Leave(BusPort* port) {
  {
    std::lock_guard lock(mutex_);
    ports_.erase(std::remove(ports_.begin(), ports_.end(), port), ports_.end());
    queues_.erase(port);
  }
  changed_.notify_all();
  PortChanged();
}

bool VirtualBus::IsMember(BusPort* port) const {
  std::lock_guard lock(mutex_);
  return std::find(ports_.begin(), ports_.end(), port) != ports_.end();
}

void VirtualBus::SetPacing(bool on) {
  {
    std::lock_guard lock(mutex_);
    pacing_ = on;
    // Unpaced, what the scheduler had yet to send goes out at once.
    if (!on) SendParked();
  }
  changed_.notify_all();
}

void VirtualBus::SetHeld(bool held) {
  {
    std::lock_guard lock(mutex_);
    held_ = held;
    // Frames queued during the hold start at the release, not in the past. With frames queued at 0
    // and 5 and a release at 10, both start at 10 and arbitrate against each other.
    if (!held) busFree_ = std::max(busFree_, Clock::now());
  }
  changed_.notify_all();
}

bool VirtualBus::Pacing() const {
  std::lock_guard lock(mutex_);
  return pacing_;
}

// The caller holds mutex_.
int VirtualBus::LocalAcknowledgers() const {
  int n = 0;
  for (const BusPort* p : ports_) n += p->Acknowledges() ? 1 : 0;
  return n;
}

// A sender never acknowledges its own frame, so a port alone on the bus gets no acknowledgement
// unless another process provides one. The caller holds mutex_.
bool VirtualBus::AcknowledgedBy(const BusPort* from) const {
  for (const BusPort* p : ports_) {
    if (p != from && p->Acknowledges()) return true;
  }
  return remote_ && remote_->RemoteAcknowledgers() > 0;
}

void VirtualBus::PutOnBus(BusPort* from, const TxRequest& request, Clock::time_point end,
                          std::uint32_t bits, bool acknowledged) {
  stats_.Add(end, bits);
  if (!acknowledged) return;
  // The sender's count first: a receiver that has the frame sees it counted.
  from->Transmitted(request.frame);
  for (BusPort* p : ports_) {
    if ((p != from || request.selfReception) && p->Receives()) p->Receive(request.frame);
  }
  if (remote_) remote_->Broadcast(request.frame, bits);
}

bool VirtualBus::Transmit(BusPort* from, const TxRequest& request) {
  std::unique_lock lock(mutex_);
  auto member = [&] {
    return std::find(ports_.begin(), ports_.end(), from) != ports_.end() && from->Present();
  };
  if (!member()) return false;
  // A paced sender waits for room; pacing switched off meanwhile sends at once.
  changed_.wait(lock, [&] {
    return stopping_ || !member() || !pacing_ || queues_[from].size() < kPortQueue;
  });
  if (stopping_ || !member()) return false;
  if (!pacing_) {
    std::deque<Pending>& queue = queues_[from];
    SendParked();
    if (!queue.empty()) {
      // The controller is still retransmitting an earlier frame.
      if (queue.size() >= kPortQueue) return false;
      queue.push_back(Pending{from, request, Clock::now()});
      return true;
    }
    const std::uint32_t bits = FrameBitCount(request.frame);
    const bool ack = AcknowledgedBy(from);
    const int attempts = ack ? 1 : from->NotAcknowledged(request.frame, request.singleShot);
    PutOnBus(from, request, Clock::now(), bits * static_cast<std::uint32_t>(attempts), ack);
    if (!ack && !request.singleShot) queue.push_back(Pending{from, request, Clock::now(), true});
    return true;
  }
  queues_[from].push_back(Pending{from, request, Clock::now()});
  changed_.notify_all();
  return true;
}

void VirtualBus::DropParkedOfStoppedPorts() {
  for (auto& [port, queue] : queues_) {
    // A controller that stopped (reset, bus-off) lost the frame it was
    // retransmitting and what waited behind it.
    if (!queue.empty() && queue.front().parked && !port->Receives()) {
      queue.clear();
      changed_.notify_all();
    }
  }
}

void VirtualBus::SendParked() {
  DropParkedOfStoppedPorts();
  if (pacing_) return;  // the scheduler sends them
  for (auto& [port, queue] : queues_) {
    while (!queue.empty() && AcknowledgedBy(port)) {
      const Pending next = queue.front();
      queue.pop_front();
      PutOnBus(port, next.request, Clock::now(), FrameBitCount(next.request.frame), true);
    }
  }
}

void VirtualBus::RemoteChanged() {
  {
    std::lock_guard lock(mutex_);
    SendParked();
  }
  changed_.notify_all();
}

void VirtualBus::PortChanged() {
  int count;
  {
    std::lock_guard lock(mutex_);
    SendParked();
    count = LocalAcknowledgers();
    if (count == announced_)
      count = -1;
    else
      announced_ = count;
  }
  changed_.notify_all();
  if (count >= 0 && remote_) remote_->Announce(count);
}

// The frame goes to local ports only and is not broadcast again, which keeps it from circulating
// between processes.
void VirtualBus::OnRemoteFrame(const BusFrame& frame, std::uint32_t bits) {
  std::lock_guard lock(mutex_);
  stats_.Add(Clock::now(), bits);
  for (BusPort* p : ports_) {
    if (p->Receives()) p->Receive(frame);
  }
}

void VirtualBus::Counts(std::uint32_t bitRate, std::uint32_t* busy, std::uint32_t* idle) const {
  std::lock_guard lock(mutex_);
  stats_.Counts(Clock::now(), bitRate, busy, idle);
}

void VirtualBus::Scheduler() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    DropParkedOfStoppedPorts();
    // The earliest moment a waiting frame can start: when the bus becomes
    // free, or when it was queued if the bus was idle then.
    bool any = false;
    Clock::time_point start{};
    for (auto& [port, queue] : queues_) {
      if (!Eligible(port, queue)) continue;
      const Clock::time_point t = std::max(busFree_, queue.front().queued);
      if (!any || t < start) start = t;
      any = true;
    }
    // Unpaced, the senders' own threads put every frame on the bus: a
    // scheduler sending beside them would reorder a port's frames.
    if (!pacing_ || !any || held_) {
      changed_.wait(lock);
      continue;
    }
    if (start > Clock::now()) {
      changed_.wait_until(lock, start);
      continue;
    }
    // Everyone waiting at the start arbitrates; the lowest field wins.
    Pending* winner = nullptr;
    for (auto& [port, queue] : queues_) {
      if (!Eligible(port, queue) || queue.front().queued > start) continue;
      if (!winner ||
          !WinsArbitration(winner->request.frame, queue.front().request.frame, nullptr)) {
        winner = &queue.front();
      }
    }
    for (auto& [port, queue] : queues_) {
      if (!Eligible(port, queue) || &queue.front() == winner || queue.front().queued > start) {
        continue;
      }
      std::uint8_t bit = 31;
      WinsArbitration(winner->request.frame, queue.front().request.frame, &bit);
      if (port->Present()) port->LostArbitration(bit);
    }
    const Pending sending = *winner;
    queues_[sending.from].pop_front();
    changed_.notify_all();
    const bool ack = AcknowledgedBy(sending.from);
    const int attempts =
        ack ? 1 : sending.from->NotAcknowledged(sending.request.frame, sending.request.singleShot);
    const std::uint32_t bits =
        FrameBitCount(sending.request.frame) * static_cast<std::uint32_t>(attempts);
    const std::uint32_t rate = std::max<std::uint32_t>(sending.from->BitRate(), 1);
    const Clock::time_point end =
        start + std::chrono::nanoseconds(static_cast<std::int64_t>(bits) * 1000000000LL / rate);
    busFree_ = end;
    // The frame is complete at its end; receivers see it then.
    while (!stopping_ && Clock::now() < end) changed_.wait_until(lock, end);
    if (stopping_) break;
    if (std::find(ports_.begin(), ports_.end(), sending.from) == ports_.end()) continue;
    PutOnBus(sending.from, sending.request, end, bits, ack);
    if (!ack && !sending.request.singleShot) {
      Pending parked = sending;
      parked.parked = true;
      queues_[sending.from].push_front(parked);  // ahead of what its port sent since
    }
  }
}

bool VirtualBus::Eligible(BusPort* port, const std::deque<Pending>& queue) const {
  if (queue.empty()) return false;
  return !queue.front().parked || (port->Receives() && AcknowledgedBy(port));
}

}  // namespace korlin::sim
