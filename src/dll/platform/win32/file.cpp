// SPDX-License-Identifier: MIT
// Files and overlapped transfers: CreateFileA, ReadFile, WriteFile and the
// OVERLAPPED record kept inside platform::Overlapped.
#include <windows.h>

#include <cstddef>
#include <new>

#include "dll/platform/platform.h"

namespace korlin::platform {
namespace {

static_assert(sizeof(OVERLAPPED) <= sizeof(Overlapped::state));
static_assert(alignof(OVERLAPPED) <= 8);
static_assert(offsetof(Overlapped, state) % alignof(OVERLAPPED) == 0);

OVERLAPPED* Record(Overlapped* overlapped) {
  return std::launder(reinterpret_cast<OVERLAPPED*>(overlapped->state));
}

// A fresh record for each transfer: pipes have no file position, and the
// caller's event is the one to signal.
OVERLAPPED* Prepare(Overlapped* overlapped) {
  if (overlapped == nullptr) return nullptr;
  auto* record = new (overlapped->state) OVERLAPPED{};
  record->hEvent = overlapped->event;
  return record;
}

IoStart Outcome(BOOL done, DWORD moved, std::uint32_t* count) {
  if (done) {
    if (count != nullptr) *count = moved;
    return IoStart::kCompleted;
  }
  return ::GetLastError() == ERROR_IO_PENDING ? IoStart::kPending : IoStart::kFailed;
}

}  // namespace

const char kPipeSeparator = '\\';

Handle OpenFile(const char* path, bool overlapped) {
  if (path == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return kInvalidHandle;
  }
  HANDLE file =
      ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    /*security=*/nullptr, OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0,
                    /*templateFile=*/nullptr);
  if (file == INVALID_HANDLE_VALUE) return kInvalidHandle;
  // The client end of a named pipe starts in byte mode, which would run the
  // messages of a message-mode pipe together; in message mode a read takes
  // one message, as a read of the adapter's own pipes takes one transfer.
  // Nothing changes for a file that is not a pipe, or a pipe of bytes.
  if (::GetFileType(file) == FILE_TYPE_PIPE) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    ::SetNamedPipeHandleState(file, &mode, /*maxCollectionCount=*/nullptr,
                              /*collectDataTimeout=*/nullptr);
  }
  return file;
}

IoStart ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* count,
                 Overlapped* overlapped) {
  if (!IsValid(file)) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return IoStart::kFailed;
  }
  DWORD moved = 0;
  BOOL done = ::ReadFile(file, buffer, size, &moved, Prepare(overlapped));
  return Outcome(done, moved, count);
}

IoStart WriteFile(Handle file, const void* buffer, std::uint32_t size, std::uint32_t* count,
                  Overlapped* overlapped) {
  if (!IsValid(file)) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return IoStart::kFailed;
  }
  DWORD moved = 0;
  BOOL done = ::WriteFile(file, buffer, size, &moved, Prepare(overlapped));
  return Outcome(done, moved, count);
}

// A pending read of a Windows pipe already waits on its event alone.
IoStart ReadFileWaiting(Handle file, void* buffer, std::uint32_t size, std::uint32_t* count,
                        Overlapped* overlapped) {
  return ReadFile(file, buffer, size, count, overlapped);
}

// The reader, woken, finds its read still under way and cancels it itself
// (CancelIo ends only the calling thread's transfers).
bool StopReading(Handle file, Overlapped* overlapped) {
  if (!IsValid(file) || overlapped == nullptr) {
    ::SetLastError(!IsValid(file) ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return false;
  }
  return ::SetEvent(overlapped->event) != FALSE;
}

bool GetOverlappedResult(Handle file, Overlapped* overlapped, std::uint32_t* count, bool wait) {
  if (!IsValid(file) || overlapped == nullptr) {
    ::SetLastError(!IsValid(file) ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return false;
  }
  DWORD moved = 0;
  const BOOL done = ::GetOverlappedResult(file, Record(overlapped), &moved, wait ? TRUE : FALSE);
  // A message longer than the buffer ends with ERROR_MORE_DATA and a full
  // buffer: its count is the caller's too.
  if (count != nullptr && (done || ::GetLastError() == ERROR_MORE_DATA)) *count = moved;
  return done != FALSE;
}

bool CancelIo(Handle file) {
  if (!IsValid(file)) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return ::CancelIo(file) != FALSE;
}

bool DeviceIoControl(Handle file, std::uint32_t code) {
  if (!IsValid(file)) {
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  DWORD count = 0;
  return ::DeviceIoControl(file, code, /*inBuffer=*/nullptr, /*inSize=*/0, /*outBuffer=*/nullptr,
                           /*outSize=*/0, &count, /*overlapped=*/nullptr) != FALSE;
}

}  // namespace korlin::platform
