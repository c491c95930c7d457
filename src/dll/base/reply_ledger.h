// SPDX-License-Identifier: MIT
// Which command reply answers which exchange. The adapter has one command
// processor: it answers the commands in the order they were written, each at
// most once, and commandLock lets one exchange at a time write and wait. A
// reply carries its command code but nothing else of its command (not the
// register, not the address), so a reply that comes after its exchange gave
// up would pass for the answer of the next exchange of that code.
//
// The ledger counts, per command code, the exchanges that gave up without
// their reply (owed replies) and discards that many replies of the code
// before one answers an exchange again: a late reply is never taken for
// another exchange's, it can only cost a later one its answer. The count is
// an upper bound (a reply the adapter never sends stays counted), and it is
// made exact again by any exchange that is answered: in order, its reply
// comes after every reply still to come of earlier commands, so once it is
// in nothing is owed any more. An exchange of a code that is owed therefore
// first makes a barrier, a harmless query of a code owed nothing, whose
// answer clears the counts.
//
// The ledger lives as long as the slot, across closes and opens: a reply
// late enough to outlive a close comes on the response pipe of the next
// open, since the driver hands the adapter's replies to whichever host is
// connected then. Counts that outlive their adapter cost a barrier at most.
//
// Not thread-safe: the slot's mailboxLock guards it.
#ifndef KORLIN_BASE_REPLY_LEDGER_H_
#define KORLIN_BASE_REPLY_LEDGER_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace korlin {

class ReplyLedger {
 public:
  // What a command reply that was read is to the exchanges.
  enum class Filing {
    kLate,     // a reply owed to an exchange that gave up: discarded
    kStray,    // no exchange waits for its code and none is owed: discarded
    kAnswer,   // the answer of the exchange that waits, with the success bit
    kRefusal,  // the answer of the exchange that waits, without it
  };
  // How the exchange that waited ended.
  enum class Ending { kAnswered, kRefused, kUnanswered };

  // The sender, before it writes a command of `code`.
  void Expect(std::uint8_t code);

  // The dispatcher, for each command reply it reads.
  Filing File(std::uint8_t code, bool success);

  // The sender, once its wait has ended (or its write failed, when the
  // command may have gone out all the same): an exchange left unanswered
  // leaves its reply owed.
  Ending Finish();

  bool Owes(std::uint8_t code) const { return owed_[code] != 0; }

  // A code for a barrier before a command of `code`: the first of the
  // `candidates` (harmless queries) other than `code` that is owed nothing;
  // 0 when every one is owed.
  template <std::size_t N>
  std::uint8_t BarrierFor(std::uint8_t code, const std::uint8_t (&candidates)[N]) const {
    for (const std::uint8_t candidate : candidates) {
      if (candidate != code && owed_[candidate] == 0) return candidate;
    }
    return 0;
  }

 private:
  std::array<std::uint32_t, 256> owed_{};
  std::uint8_t current_ = 0;  // the code of the last exchange that was expected
  bool waiting_ = false;      // for its answer, which has not come
  Ending ending_ = Ending::kUnanswered;
};

}  // namespace korlin

#endif  // KORLIN_BASE_REPLY_LEDGER_H_
