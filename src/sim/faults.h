// SPDX-License-Identifier: MIT
// Fault knobs of one virtual adapter. Plain values: the device model keeps
// them under its lock and consults them on every reply and acknowledgement.
#ifndef KORLIN_SIM_FAULTS_H_
#define KORLIN_SIM_FAULTS_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace korlin::sim {

enum class ReplyFaultKind { kNone, kDrop, kDelay, kSpoil };

// What happens to the replies to one command code. `times` <= 0: every
// reply from now on; otherwise the next `times` replies, then the fault clears.
// The first `after` replies go out as usual before the fault begins.
struct ReplyFault {
  ReplyFaultKind kind = ReplyFaultKind::kNone;
  std::uint32_t delayMs = 0;  // kDelay
  int times = -1;
  int after = 0;
};

enum class AckFaultKind { kNone, kDrop, kShorten, kDelay };

// What happens to the acknowledgements of frame batches. kShorten makes the
// adapter take at most `acceptAtMost` frames of a batch (the rest are not
// sent) and say so in the acknowledgement.
struct AckFault {
  AckFaultKind kind = AckFaultKind::kNone;
  std::uint32_t delayMs = 0;
  std::uint8_t acceptAtMost = 0;
  int times = -1;
};

struct FaultState {
  std::array<ReplyFault, 256> reply{};
  AckFault ack{};
  std::array<bool, 4> stalled{};         // by pipe role; host-to-adapter pipes only
  std::size_t trailingPartialFrame = 0;  // bytes of a partial frame after each transfer

  // The fault for this reply, counting it down.
  ReplyFault TakeReplyFault(std::uint8_t code) {
    if (reply[code].after > 0) {
      --reply[code].after;
      return ReplyFault{};
    }
    ReplyFault f = reply[code];
    if (f.kind != ReplyFaultKind::kNone && reply[code].times > 0 && --reply[code].times == 0) {
      reply[code] = ReplyFault{};
    }
    return f;
  }
  AckFault TakeAckFault() {
    AckFault f = ack;
    if (f.kind != AckFaultKind::kNone && ack.times > 0 && --ack.times == 0) ack = AckFault{};
    return f;
  }
};

}  // namespace korlin::sim

#endif  // KORLIN_SIM_FAULTS_H_
