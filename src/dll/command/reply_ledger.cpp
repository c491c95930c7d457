#include "command/reply_ledger.h"

#include "command/packets.h"

namespace korlin {
namespace {

// Board queries: they change nothing and the adapter answers them at once.
constexpr CommandCode kBarrierCodes[] = {kReadFirmwareVersion, kReadHardwareVersion,
                                         kReadChannelCount, kReadSerialNumber, kReadHardwareType};

}  // namespace

void ReplyLedger::Reset() { *this = ReplyLedger{}; }

void ReplyLedger::Expect(std::uint8_t code) {
  current_ = code;
  waiting_ = true;
  ending_ = Ending::kUnanswered;
}

ReplyLedger::Filing ReplyLedger::File(std::uint8_t code, bool success) {
  if (owed_[code] != 0) {
    --owed_[code];
    return Filing::kLate;
  }
  if (!waiting_ || code != current_) return Filing::kStray;
  // The answer comes after every reply of the commands written before it.
  owed_.fill(0);
  waiting_ = false;
  ending_ = success ? Ending::kAnswered : Ending::kRefused;
  return success ? Filing::kAnswer : Filing::kRefusal;
}

ReplyLedger::Ending ReplyLedger::Finish() {
  if (waiting_) {
    waiting_ = false;
    ++owed_[current_];
  }
  return ending_;
}

std::uint8_t ReplyLedger::BarrierFor(std::uint8_t code) const {
  for (const CommandCode barrier : kBarrierCodes) {
    if (barrier != code && owed_[barrier] == 0) return barrier;
  }
  return 0;
}

}  // namespace korlin
