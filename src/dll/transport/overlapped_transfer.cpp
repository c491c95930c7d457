#include "transport/overlapped_transfer.h"

namespace korlin {
namespace {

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
      platform::CancelIo(file);
      platform::GetOverlappedResult(file, &record, &count, /*wait=*/true);
      return {TransferEnd::kAbandoned, 0};
    default:
      return {TransferEnd::kFailed, 0};
  }
}

TransferResult Run(platform::IoStart started, std::uint32_t count, platform::Handle file,
                   platform::Overlapped& record, std::uint32_t timeoutMs) {
  switch (started) {
    case platform::IoStart::kCompleted:
      return {TransferEnd::kMoved, count};
    case platform::IoStart::kFailed:
      // A message too long for the buffer has ended all the same.
      if (platform::LastError() == platform::kErrorMoreData) return Ended(file, record);
      return {TransferEnd::kNotStarted, 0};
    case platform::IoStart::kPending:
      break;
  }
  if (platform::WaitFor(record.event, timeoutMs) == platform::WaitResult::kSignalled) {
    return Ended(file, record);
  }
  // Too late, or the wait failed: cancel, and wait until the platform has
  // finished with the record. Also a transfer that completed just before the
  // cancellation counts as not done.
  platform::CancelIo(file);
  platform::GetOverlappedResult(file, &record, &count, /*wait=*/true);
  return {TransferEnd::kAbandoned, 0};
}

}  // namespace

TransferResult ReadOverlapped(platform::Handle file, void* buffer, std::uint32_t size,
                              platform::Overlapped& record, std::uint32_t timeoutMs) {
  platform::ResetEvent(record.event);
  std::uint32_t count = 0;
  const platform::IoStart started = platform::ReadFile(file, buffer, size, &count, &record);
  return Run(started, count, file, record, timeoutMs);
}

TransferResult WriteOverlapped(platform::Handle file, const void* buffer, std::uint32_t size,
                               platform::Overlapped& record, std::uint32_t timeoutMs) {
  platform::ResetEvent(record.event);
  std::uint32_t count = 0;
  const platform::IoStart started = platform::WriteFile(file, buffer, size, &count, &record);
  return Run(started, count, file, record, timeoutMs);
}

}  // namespace korlin
