#include "transport/write_pipe.h"

namespace korlin {

std::uint32_t WritePipe(platform::Handle pipe, const void* buffer, std::uint32_t size,
                        std::uint32_t timeoutMs) {
  platform::Overlapped overlapped;
  overlapped.event = platform::NewEvent(/*manualReset=*/true);
  std::uint32_t count = 0;
  std::uint32_t result = 0;

  switch (platform::WriteFile(pipe, buffer, size, &count, &overlapped)) {
    case platform::IoStart::kCompleted:
      result = count;
      break;
    case platform::IoStart::kFailed:
      break;
    case platform::IoStart::kPending: {
      bool ended = false;
      if (platform::WaitFor(overlapped.event, timeoutMs) == platform::WaitResult::kSignalled) {
        if (platform::GetOverlappedResult(pipe, &overlapped, &count, /*wait=*/false)) {
          result = count;
          ended = true;
        } else {
          ended = platform::LastError() != platform::kErrorIoIncomplete;
        }
      }
      if (!ended) {
        // Too late: cancel, and wait until the platform has finished with the
        // record before it goes out of scope. The result stays 0, also when
        // the transfer completed just before the cancellation.
        platform::CancelIo(pipe);
        platform::GetOverlappedResult(pipe, &overlapped, &count, /*wait=*/true);
      }
      break;
    }
  }
  platform::CloseHandle(overlapped.event);
  return result;
}

}  // namespace korlin
