// SPDX-License-Identifier: MIT
// A virtual CAN bus joining channels of any adapters. A frame sent by one
// channel reaches every other started channel (each applies its own
// acceptance filter); it is acknowledged when another started channel that
// is not listen-only exists, here or, through a BusRemote, in another process.
// A frame nobody acknowledges is retransmitted, as a controller does, until a
// node acknowledges it: after the attempts its port counts (NotAcknowledged)
// it waits, parked, with the frames its port sent after it behind it, and
// goes out the moment an acknowledging node appears. A single-shot frame is
// tried once; a port that stops (reset, bus-off) or leaves loses what waits.
//
// Unpaced (the default), a frame is delivered in the sender's thread at once.
// Paced, a scheduler thread puts frames on the bus one after another, each
// taking its bit count at the sender's bit rate; frames waiting when the bus
// becomes free arbitrate by identifier, and the losers capture the bit at
// which they lost.
//
// Locking: the bus lock is taken before any port's own lock; ports never call
// into the bus while holding theirs. Port callbacks run with the bus lock held.
#ifndef KORLIN_SIM_VIRTUAL_BUS_H_
#define KORLIN_SIM_VIRTUAL_BUS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/bus_frame.h"
#include "sim/bus_statistics.h"

namespace korlin::sim {

// One channel's side of the bus.
class BusPort {
 public:
  virtual ~BusPort() = default;
  // Thread-safe state, read under the bus lock.
  virtual bool Acknowledges() const = 0;  // started and not listen-only
  virtual bool Receives() const = 0;      // started
  virtual bool Present() const = 0;       // false ends any wait of this port
  virtual std::uint32_t BitRate() const = 0;
  // Callbacks, bus lock held; they must not call into the bus.
  virtual void Receive(const BusFrame& frame) = 0;
  virtual void Transmitted(const BusFrame& frame) = 0;
  // No other node acknowledged: returns the attempts the controller made.
  virtual int NotAcknowledged(const BusFrame& frame, bool singleShot) = 0;
  virtual void LostArbitration(std::uint8_t bit) = 0;
};

// The bus's reach into other processes.
class BusRemote {
 public:
  virtual ~BusRemote() = default;
  virtual void Broadcast(const BusFrame& frame, std::uint32_t bits) = 0;
  // Acknowledging channels in other processes, as last announced.
  virtual int RemoteAcknowledgers() const = 0;
  virtual void Announce(int localAcknowledgers) = 0;
};

struct TxRequest {
  BusFrame frame;
  bool selfReception = false;
  bool singleShot = false;
};

class VirtualBus {
 public:
  using Clock = std::chrono::steady_clock;
  using RemoteFactory = std::function<std::unique_ptr<BusRemote>(VirtualBus&)>;
  // Frames an adapter holds for a paced bus, and behind a parked frame.
  static constexpr std::size_t kPortQueue = 32;

  explicit VirtualBus(std::string name, const RemoteFactory& remote = {});
  ~VirtualBus();
  VirtualBus(const VirtualBus&) = delete;
  VirtualBus& operator=(const VirtualBus&) = delete;

  const std::string& Name() const { return name_; }
  void Join(BusPort* port);
  void Leave(BusPort* port);  // afterwards no callback reaches the port
  bool IsMember(BusPort* port) const;

  void SetPacing(bool on);
  bool Pacing() const;
  // Paced: while held, as by a node that keeps the bus dominant, no frame
  // starts; at the release every frame waiting by then arbitrates at once.
  void SetHeld(bool held);

  // Unpaced: delivered (or parked) before the call returns, or, behind a
  // parked frame, queued; false when that queue is full. Paced: queued,
  // waiting while the port's queue is full; false when the port left or went
  // away meanwhile.
  bool Transmit(BusPort* from, const TxRequest& request);
  // A port's acknowledging state changed, or a port's wait should end.
  void PortChanged();
  // Another process's acknowledging channels changed (the BusRemote's thread,
  // holding none of its own locks): parked frames may go out now.
  void RemoteChanged();

  // From the BusRemote's thread: a frame another process put on the bus.
  void OnRemoteFrame(const BusFrame& frame, std::uint32_t bits);

  void Counts(std::uint32_t bitRate, std::uint32_t* busy, std::uint32_t* idle) const;

 private:
  struct Pending {
    BusPort* from;
    TxRequest request;
    Clock::time_point queued;
    bool parked = false;  // tried without an acknowledgement; waits for a node that gives one
  };
  // Bus lock held.
  bool AcknowledgedBy(const BusPort* from) const;
  void PutOnBus(BusPort* from, const TxRequest& request, Clock::time_point end, std::uint32_t bits,
                bool acknowledged);
  int LocalAcknowledgers() const;
  // The parked frames of ports that stopped, and what waits behind them.
  void DropParkedOfStoppedPorts();
  // Parked frames of stopped ports dropped; unpaced, those that can go out
  // now sent, in order.
  void SendParked();
  // Whether the queue's front may take part in the next arbitration (paced).
  bool Eligible(BusPort* port, const std::deque<Pending>& queue) const;
  void Scheduler();

  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;                 // queues, members, pacing, stop
  std::vector<BusPort*> ports_;                     // guarded by mutex_
  std::map<BusPort*, std::deque<Pending>> queues_;  // guarded by mutex_
  bool pacing_ = false;                             // guarded by mutex_
  bool stopping_ = false;                           // guarded by mutex_
  bool held_ = false;                               // guarded by mutex_
  Clock::time_point busFree_{};                     // guarded by mutex_
  BusStatistics stats_;                             // guarded by mutex_
  int announced_ = -1;                              // guarded by mutex_
  std::thread scheduler_;
  std::unique_ptr<BusRemote> remote_;  // created last, destroyed first
};

}  // namespace korlin::sim

#endif  // KORLIN_SIM_VIRTUAL_BUS_H_
