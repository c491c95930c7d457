// SPDX-License-Identifier: MIT

#include "dll/base/reply_ledger.h"

namespace korlin {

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

}  // namespace korlin
