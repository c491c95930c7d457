// SPDX-License-Identifier: MIT

#include "dll/transport/overlapped_transfer.h"

namespace korlin {
namespace {

bool StillUnderWay(platform::Handle file, platform::Overlapped& record) {
  std::uint32_t count = 0;
  return !platform::GetOverlappedResult(file, &record, &count, /*wait=*/false) &&
         platform::LastError() == platform::kErrorIoIncomplete;
}

// Cancels the transfer and returns once the platform has finished with the
// record. Its event may have been set by a stopper rather than by the end,
// and a waiting GetOverlappedResult takes a set event for the end (Windows),
// so the event is cleared and the transfer looked at again before each wait.
void Drain(platform::Handle file, platform::Overlapped& record) {
  platform::CancelIo(file);
  while (StillUnderWay(file, record)) {
    platform::ResetEvent(record.event);
    if (!StillUnderWay(file, record)) break;
    platform::WaitFor(record.event, platform::kInfinite);
  }
}

// The outcome of a transfer that has ended, from its record.
TransferResult Ended(platform::Handle file, platform::Overlapped& record) {
  std::uint32_t count = 0;
  if (platform::GetOverlappedResult(file, &record, &count, /*wait=*/false)) {
    return {TransferEnd::kMoved, count};
  }
  switch (platform::LastError()) {
    case platform::kErrorMoreData:
      return {TransferEnd::kTruncated, count};
    case platform::kErrorIoIncomplete:
      // Woken while it is still under way (a close waking its thread): end
      // it before the record is used again or released.
      Drain(file, record);
      return {TransferEnd::kAbandoned, 0};
    default:
      return {TransferEnd::kFailed, 0};
  }
}

TransferResult Run(platform::IoStart started, std::uint32_t count, platform::Handle file,
                   platform::Overlapped& record, std::uint32_t timeoutMs,
                   const std::atomic<std::uint32_t>* keepWaiting) {
  switch (started) {
    case platform::IoStart::kCompleted:
      return {TransferEnd::kMoved, count};
    case platform::IoStart::kFailed:
      switch (platform::LastError()) {
        case platform::kErrorMoreData:
          return Ended(file, record);  // a message too long for the buffer has ended all the same
        case platform::kErrorOperationAborted:
          return {TransferEnd::kAbandoned, 0};  // stopped while it waited in the receive
        default:
          return {TransferEnd::kNotStarted, 0};
      }
    case platform::IoStart::kPending:
      break;
  }
  // The flag is read after the start: a stop from here on sets the event
  // after the start has reset it.
  const bool stopped = keepWaiting != nullptr && keepWaiting->load() == 0;
  if (!stopped && platform::WaitFor(record.event, timeoutMs) == platform::WaitResult::kSignalled) {
    return Ended(file, record);
  }
  // Stopped, too late, or the wait failed: cancel, and wait until the
  // platform has finished with the record. Also a transfer that completed
  // just before the cancellation counts as not done.
  Drain(file, record);
  return {TransferEnd::kAbandoned, 0};
}

}  // namespace

TransferResult WriteOverlapped(platform::Handle file, const void* buffer, std::uint32_t size,
                               platform::Overlapped& record, std::uint32_t timeoutMs) {
  platform::ResetEvent(record.event);
  std::uint32_t count = 0;
  const platform::IoStart started = platform::WriteFile(file, buffer, size, &count, &record);
  return Run(started, count, file, record, timeoutMs, /*keepWaiting=*/nullptr);
}

TransferResult ReadUntilStopped(platform::Handle file, void* buffer, std::uint32_t size,
                                platform::Overlapped& record,
                                const std::atomic<std::uint32_t>& keepWaiting) {
  platform::ResetEvent(record.event);
  std::uint32_t count = 0;
  const platform::IoStart started = platform::ReadFileWaiting(file, buffer, size, &count, &record);
  return Run(started, count, file, record, platform::kInfinite, &keepWaiting);
}

void RenewRecord(platform::Overlapped& record, platform::UniqueHandle& event) {
  event.Reset(platform::NewEvent(/*manualReset=*/true));
  record = platform::Overlapped{};
  record.event = event.Get();
}

void ReleaseRecord(platform::Overlapped& record, platform::UniqueHandle& event) {
  record.event = platform::kNoHandle;
  event.Reset();
}

}  // namespace korlin
