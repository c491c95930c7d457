// SPDX-License-Identifier: MIT
// A recording of every frame and status report of the served channels,
// however fast they run: its own subscription on each channel, the events
// kept in memory in blocks up to a limit (what comes after it is counted,
// not kept), and read back as a candump log or a pcap capture, the forms
// korlinctl dump writes.
//
// The fan-out's channel threads append (one lock, held for a copy); Start,
// Stop, Maintain and Status come from the owner's thread; Export from any,
// while the events it reads stay in place.
#ifndef KORLIN_HUB_FANOUT_RECORDER_H_
#define KORLIN_HUB_FANOUT_RECORDER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hub/fanout/fanout.h"

namespace korlin::hub {

struct RecordingStatus {
  bool running = false;
  std::uint64_t events = 0;  // kept
  std::uint64_t lost = 0;    // came after the limit
  std::uint64_t limit = 0;
  std::int64_t startedMicros = 0;
  std::int64_t stoppedMicros = 0;  // 0 while it runs
};

class Recorder {
 public:
  enum class Format { kCandumpLog, kPcap };

  Recorder(FanOut& fanout, std::uint64_t limit);
  ~Recorder();  // Stop()
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // A new recording of every channel; the previous one is dropped.
  void Start();
  void Stop();
  // Subscribes again to channels whose adapter came back while recording;
  // call about once a second.
  void Maintain();
  RecordingStatus Status() const;
  // The recording so far, in `format`; false, with `error`, when it could
  // not be written out (no temporary folder, a full disk).
  bool Export(Format format, std::string* text, std::string* error) const;

 private:
  static constexpr std::size_t kBlock = 4096;
  using Block = std::array<Event, kBlock>;
  class Tap;

  void Append(const Event* events, std::size_t count);  // from the taps
  void Subscribe(std::size_t channel);

  FanOut& fanout_;
  const std::uint64_t limit_;
  std::vector<std::unique_ptr<Tap>> taps_;  // one per channel while running
  std::vector<SubscriberId> subscriptions_;

  // Blocks, once full, are never written again: Export reads them without
  // the lock, and the last block only below the count it saw.
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<Block>> blocks_;  // guarded by lock_
  RecordingStatus status_;                      // guarded by lock_
};

}  // namespace korlin::hub

#endif  // KORLIN_HUB_FANOUT_RECORDER_H_
