// SPDX-License-Identifier: MIT
// The channel fan-out: owns the adapters the hub serves, through the
// library's fourteen functions like any application, keeps them open, and
// shares each served channel among any number of subscribers as SocketCAN
// shares an interface among sockets:
//
// - every subscriber of a channel gets every frame received there, stamped
//   once in host time (korlinctl dump's mapping of the adapter's stamps),
//   and the adapter's status reports;
// - a frame a subscriber sends goes out once; every other subscriber of the
//   channel then gets it as received, the sender only when it asked for its
//   own messages (CAN_RAW_RECV_OWN_MSGS);
// - the sends of all subscribers go out in their arrival order, in the
//   library's batches of up to three; what the adapter refused is reported to
//   the sender alone;
// - each subscriber's sink is its own: a slow one drops its own frames;
// - an adapter that is unplugged or stops answering ends its channels'
//   subscriptions; the fan-out then reopens it as soon as it is back.
//
// Threads: per served channel one receive thread (VCI_Receive blocks per
// channel) and one transmit thread, per adapter one owner thread that opens
// it, watches for its loss and reopens it, and one thread for cyclic jobs.
// Every public function may be called from any thread and returns without
// waiting for the adapter, except StopChannel and StartChannel.
#ifndef KORLIN_HUB_FANOUT_FANOUT_H_
#define KORLIN_HUB_FANOUT_FANOUT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hub/fanout/event.h"
#include "hub/fanout/sink.h"
#include "korlin.h"
#include "tools/args.h"
#include "tools/device.h"

namespace korlin::hub {

struct ChannelSettings {
  tools::ChannelRef ref;      // device and channel (0 or 1)
  tools::ChannelSetup setup;  // bit timing, acceptance filter, listen-only
  bool readOnly = false;      // every send and job refused
  bool configurable = false;  // front ends may stop and start it and change its timing
};

struct FanOutSettings {
  std::vector<ChannelSettings> channels;
  double stampUnit = 100e-6;                    // seconds per tick of the adapters' stamps
  std::size_t transmitQueue = 4096;             // frames waiting to be sent, per channel
  double reopenEvery = 0.5;                     // seconds between attempts to reopen a lost adapter
  std::function<void(const std::string&)> log;  // one line per event; from any thread
};

// Counters of one channel since the hub started.
struct ChannelCounters {
  std::uint64_t rxFrames = 0;  // received from the bus
  std::uint64_t rxBytes = 0;
  std::uint64_t txFrames = 0;  // sent by subscribers, taken by the adapter
  std::uint64_t txBytes = 0;
  std::uint64_t txRefused = 0;
  std::uint64_t statusReports = 0;
};

struct ChannelSnapshot {
  int index = 0;
  std::string name;  // "korlin0.1"
  ChannelSettings settings;
  bool available = false;  // the adapter is open and the channel configured
  bool started = false;    // on the bus
  bool statusKnown = false;
  ChannelStatus status{};  // the controller, read about once a second
  ChannelCounters counters;
  std::size_t subscribers = 0;
};

struct AdapterSnapshot {
  std::uint32_t device = 0;
  bool present = false;
  BoardInfo board{};  // read when it was opened
  int returns = 0;    // times it came back after a loss
};

struct SubscribeOptions {
  bool ownMessages = false;  // also get the frames this subscriber sent
};

struct SendResult {
  std::uint32_t queued = 0;  // frames taken for sending; their outcome comes to the sink
  std::string refusal;       // why the others were not (read-only, unavailable, queue full)
};

// A cyclic transmission: `frame` every `periodMicros`; `count` times, or
// without end when 0. A job belongs to its subscriber and ends with it. A
// job never has more than one frame waiting: a period the bus cannot keep
// up with is skipped, not piled up. A subscriber has at most kMostJobs, so
// that neither the hub's memory nor the jobs thread's rounds grow with
// what a client asks for.
inline constexpr std::size_t kMostJobs = 256;
struct CyclicJob {
  std::uint64_t periodMicros = 0;
  CanFrame frame{};
  std::uint64_t count = 0;
};

class FanOut {
 public:
  explicit FanOut(FanOutSettings settings);
  ~FanOut();  // Stop()
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // Opens the adapters (in the background) and serves them; once.
  void Start();
  // Ends every subscription, joins every thread, resets the channels and
  // closes the adapters. Idempotent.
  void Stop();

  // The served channels, in the order of the settings (their indices).
  int ChannelCount() const;
  // The index of "korlinD.C", or -1.
  int FindChannel(const std::string& name) const;

  // A subscription of `sink` to a channel; 0, with `why` set, when the
  // channel is not available. The sink must outlive the subscription.
  SubscriberId Subscribe(int channel, Sink* sink, const SubscribeOptions& options,
                         std::string* why);
  // Afterwards the sink is not called again; its jobs end, frames it
  // queued still go out. A subscription that ended (Sink::Ended) sends
  // nothing more, but is unsubscribed all the same.
  void Unsubscribe(SubscriberId id);
  void SetOwnMessages(SubscriberId id, bool on);

  // Queues frames of a subscriber for its channel, in order.
  SendResult Send(SubscriberId id, const CanFrame* frames, std::size_t count);

  // Cyclic jobs, one per subscriber and identifier (the frame's canId and
  // isExtended): Add replaces one of the same identifier; Update changes
  // the content and keeps the timing; false (and `why`) when refused.
  bool AddJob(SubscriberId id, const CyclicJob& job, std::string* why);
  bool UpdateJob(SubscriberId id, const CanFrame& frame, std::string* why);
  bool DeleteJob(SubscriberId id, std::uint32_t canId, bool isExtended);

  // Channel control where the settings allow it (configurable); blocks on
  // the adapter for up to about a second: not from a network loop. The
  // empty string on success, the reason otherwise. A stopped channel keeps
  // its subscribers and refuses their sends.
  std::string StopChannel(int channel);
  // Starts it again, with a new timing, filter and listen-only setting.
  std::string StartChannel(int channel, const tools::ChannelSetup& setup);

  ChannelSnapshot Channel(int channel) const;
  std::vector<AdapterSnapshot> Adapters() const;

  // Hears of each adapter's loss (false) and return (true); from the owner
  // threads, without blocking. Set before Start.
  void OnAdapterChange(std::function<void(std::uint32_t device, bool present)> watcher);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korlin::hub

#endif  // KORLIN_HUB_FANOUT_FANOUT_H_
