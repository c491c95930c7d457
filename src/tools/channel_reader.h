// SPDX-License-Identifier: MIT
// One channel's received frames as korlinctl reads them: VCI_Receive in
// batches, every frame stamped with the adapter's own time stamp in host time
// (one StampClock per channel), the adapter's status reports among them in
// the order of their stamps, and whether the adapter is still there.
//
// Each receive waits at most `waitMs` for the first frame; one that emptied
// the library's queue is followed by a short pause before the next, so that
// frames come in fuller batches with fewer wake-ups (the stamps come from
// the adapter, so the pause costs no accuracy). After a second without frames, or a wait that
// ended early with none (the library ends waits at once when the adapter is
// lost), one query asks whether the adapter still answers.
#ifndef KORLIN_TOOLS_CHANNEL_READER_H_
#define KORLIN_TOOLS_CHANNEL_READER_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korlin.h"
#include "tools/device.h"
#include "tools/stamp_clock.h"

namespace korlin::tools {

// A received data frame or status frame with its host time.
struct ReceivedEntry {
  std::int64_t micros = 0;  // microseconds since 1970
  bool isStatus = false;    // a status frame (VCI_GetReference type 30)
  CanFrame frame{};
};

class ChannelReader {
 public:
  // `warn` hears of a stamp clock far off its setting (from this thread).
  ChannelReader(const Device& device, int channel, double stampUnit,
                std::function<void(const std::string&)> warn, std::uint32_t waitMs = 50);

  enum class Result {
    kRead,    // entries appended (perhaps none: a quiet wait)
    kLost,    // the adapter is gone (unplugged, its driver ended)
    kSilent,  // the adapter no longer answers
  };
  // One receive; appends what came, oldest first, to `entries`.
  Result Next(std::vector<ReceivedEntry>* entries);

  static std::int64_t NowMicros();

 private:
  double Stamp(const CanFrame& frame, double readTime);

  const Device& device_;
  const int channel_;
  const std::uint32_t waitMs_;
  StampClock clock_;
  std::optional<double> drainedAt_;  // start of the last receive that emptied the queue
  std::optional<double> arrivedAfter_;
  double lastSeen_;      // steady seconds of the last frame or status report
  double newest_ = 0;    // host time of the newest data frame
  bool gather_ = false;  // the last receive did not fill its batch
  std::vector<CanFrame> frames_;
};

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_CHANNEL_READER_H_
