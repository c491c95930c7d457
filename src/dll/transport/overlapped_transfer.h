// SPDX-License-Identifier: MIT
// One overlapped transfer with a bounded wait: start it, wait for its event,
// take its outcome, and cancel and drain it when it does not end in time, so
// that the record is free again whatever happened. The callers differ only
// in what they make of each ending.
#ifndef KORLIN_TRANSPORT_OVERLAPPED_TRANSFER_H_
#define KORLIN_TRANSPORT_OVERLAPPED_TRANSFER_H_

#include <atomic>
#include <cstdint>

#include "dll/platform/platform.h"

namespace korlin {

enum class TransferEnd {
  kMoved,       // completed, at once or after the wait: `count` bytes moved
  kTruncated,   // a read of a message longer than the buffer: the buffer is
                // full (`count` bytes); the rest of the message is lost
                // (POSIX) or left for the next read (a Windows message pipe)
  kNotStarted,  // the platform refused to start it, or failed it at once (a
                // closed or invalid file, a connection its peer has closed)
  kFailed,      // started, then ended with an error (a close, a broken pipe)
  kAbandoned,   // not ended within the wait, stopped, or the event was set
                // while it was still under way: cancelled and waited for
};

struct TransferResult {
  TransferEnd end;
  std::uint32_t count;  // bytes moved; 0 unless kMoved or kTruncated
};

// The transfer goes through `record`, whose event (manual reset) is reset
// first. The record is free again when the call returns.
//
// WriteOverlapped blocks the calling thread up to timeoutMs (kInfinite: no
// limit), plus the cancellation.
TransferResult WriteOverlapped(platform::Handle file, const void* buffer, std::uint32_t size,
                               platform::Overlapped& record, std::uint32_t timeoutMs);

// ReadUntilStopped is the read of a reader thread that waits for one message
// as long as it takes and that another thread stops: the stopper clears
// `keepWaiting` and then calls platform::StopReading with the same file and
// record. A read that has not ended once the flag is found clear is
// abandoned, so a stop is never lost, also one that came before the read
// started.
TransferResult ReadUntilStopped(platform::Handle file, void* buffer, std::uint32_t size,
                                platform::Overlapped& record,
                                const std::atomic<std::uint32_t>& keepWaiting);

// A reader thread's record, cleared, with a new manual-reset event that
// `event` owns; before the thread starts.
void RenewRecord(platform::Overlapped& record, platform::UniqueHandle& event);

// Takes the event from the record and closes it; once the thread has ended.
void ReleaseRecord(platform::Overlapped& record, platform::UniqueHandle& event);

}  // namespace korlin

#endif  // KORLIN_TRANSPORT_OVERLAPPED_TRANSFER_H_
