// SPDX-License-Identifier: MIT

#include "dll/platform/posix/files.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <new>

#include "device_directory/adapter_claim.h"
#include "dll/platform/posix/events.h"
#include "dll/platform/posix/last_error.h"
#include "dll/platform/posix/threads.h"

namespace korlin::platform {
namespace posix {
namespace {

// A control request is answered at once by a live driver.
constexpr std::uint32_t kControlTimeoutMs = 1000;

template <class Call>
auto RetryOnEintr(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

// The socket a path names: an interface path (a directory, not a link to
// one) stands for its `control` socket.
std::string SocketPathOf(const char* path) {
  struct stat status {};
  const bool directory = ::lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
  return directory ? std::string(path) + "/control" : std::string(path);
}

// A connection to a socket of an adapter directory that only root, the
// caller or the device root's owner could have placed, as the lister trusts
// `control` (device_directory/device_listing.h); -1 with errno set. The
// socket blocks, for a reader's waiting receive; every other transfer is
// made non-blocking by its flags. A driver whose backlog stays full for
// 20 ms no longer accepts (hung, or stopped), and its pipe is busy, as a pipe
// with no free instance is; only the caller waits, since no lock is held
// around a connect.
int Connect(const char* path) {
  if (path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  return device_directory::ConnectAdapterSocket(SocketPathOf(path));
}

std::uint32_t ReadLittleEndian32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

enum class Direction { kRead, kWrite, kWaitingRead };

IoStart StartTransfer(Handle file, void* buffer, std::uint32_t size, std::uint32_t* count,
                      Overlapped* overlapped, Direction direction) {
  if (count != nullptr) *count = 0;
  Ref<File> target = Acquire<File>(file);
  if (!target) return Fail(kErrorInvalidHandle, IoStart::kFailed);
  if (!target->overlapped() || overlapped == nullptr) {
    return Fail(kErrorInvalidParameter, IoStart::kFailed);
  }
  Ref<Event> event = Acquire<Event>(overlapped->event);
  Transfer& transfer = TransferOf(*overlapped);
  const Phase phase = PhaseOf(transfer);
  if (!event || phase == Phase::kPending || phase == Phase::kClaimed) {
    return Fail(kErrorInvalidParameter, IoStart::kFailed);  // no event, or the record is in use
  }
  const bool write = direction == Direction::kWrite;
  transfer = Transfer{};
  transfer.buffer = buffer;
  transfer.size = size;
  transfer.write = write;
  transfer.owner = CurrentThreadId();
  Moved moved = target->Move(buffer, size, write, /*wait=*/direction == Direction::kWaitingRead);
  if (moved.wouldBlock) {
    if (!event->Bind(transfer, *target)) return Fail(kErrorInvalidHandle, IoStart::kFailed);
    return Fail(kErrorIoPending, IoStart::kPending);
  }
  // A waiting receive that a stop ended finds the connection shut down.
  if (moved.error == kErrorBrokenPipe && direction == Direction::kWaitingRead &&
      target->Stopped()) {
    moved.error = kErrorOperationAborted;
  }
  if (moved.error != 0 && moved.error != kErrorMoreData) return Fail(moved.error, IoStart::kFailed);
  // Done at once: the record and the event tell so too, as on Windows. A
  // message longer than the buffer ends the read with kErrorMoreData, as a
  // message-mode pipe does.
  transfer.error = moved.error;
  transfer.count = moved.count;
  SetPhase(transfer, Phase::kDone);
  event->Set();
  if (count != nullptr) *count = moved.count;
  return moved.error == 0 ? IoStart::kCompleted : Fail(moved.error, IoStart::kFailed);
}

}  // namespace

File::~File() { ::close(fd_); }

void File::OnClose() { EndTransfers(/*callerOnly=*/false); }

bool File::Stopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

// A receive of 0 bytes is either an empty message or the end of the
// connection; only a connection whose peer has shut it down is the end.
bool File::PeerHasClosed() const {
  pollfd state{fd_, POLLRDHUP, 0};
  return RetryOnEintr([&] { return ::poll(&state, 1, 0); }) != 0 &&
         (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

Moved File::Move(void* buffer, std::uint32_t size, bool write, bool wait) const {
  // MSG_TRUNC: the receive tells the message's whole length, so a message
  // longer than the buffer is noticed rather than cut silently.
  const int dontWait = wait ? 0 : MSG_DONTWAIT;
  const ssize_t moved = RetryOnEintr([&] {
    return write ? ::send(fd_, buffer, size, dontWait | MSG_NOSIGNAL)
                 : ::recv(fd_, buffer, size, dontWait | MSG_TRUNC);
  });
  if (moved > static_cast<ssize_t>(size)) return {false, kErrorMoreData, size};
  if (moved > 0 || (moved == 0 && (write || !PeerHasClosed()))) {
    return {false, 0, static_cast<std::uint32_t>(moved)};
  }
  if (moved == 0) return {false, kErrorBrokenPipe, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {true, 0, 0};
  return {false, ErrorFromErrno(errno), 0};
}

Moved File::MoveBy(void* buffer, std::uint32_t size, bool write, const Deadline& deadline) const {
  for (;;) {
    const Moved moved = Move(buffer, size, write);
    if (!moved.wouldBlock) return moved;
    pollfd ready{fd_, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    timespec left{};
    const int polled = ::ppoll(&ready, 1, deadline.Left(&left), nullptr);
    if (polled == 0) return {false, kErrorTimeout, 0};
    if (polled < 0 && errno != EINTR) return {false, ErrorFromErrno(errno), 0};
  }
}

bool File::Request(std::uint32_t code, const Deadline& deadline) const {
  unsigned char request[4] = {
      static_cast<unsigned char>(code), static_cast<unsigned char>(code >> 8),
      static_cast<unsigned char>(code >> 16), static_cast<unsigned char>(code >> 24)};
  const Moved sent = MoveBy(request, sizeof request, /*write=*/true, deadline);
  if (sent.error != 0) return Fail(sent.error, false);
  unsigned char answer[4] = {};
  const Moved received = MoveBy(answer, sizeof answer, /*write=*/false, deadline);
  if (received.error != 0) return Fail(received.error, false);
  if (received.count != sizeof answer || ReadLittleEndian32(answer) != 0) {
    return Fail(kErrorGenFailure, false);
  }
  return true;
}

bool File::Enlist(Transfer& transfer) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  SetPhase(transfer, Phase::kPending);
  pending_.Push(transfer);
  return true;
}

bool File::Advance(Transfer& transfer) {
  // Moving under the lock keeps a close or a cancel from ending a transfer
  // whose message has just been taken.
  std::lock_guard<std::mutex> lock(mutex_);
  if (PhaseOf(transfer) != Phase::kPending) return false;
  const Moved moved = Move(transfer.buffer, transfer.size, transfer.write);
  if (moved.wouldBlock) return false;
  transfer.error = moved.error;
  transfer.count = moved.count;
  pending_.Remove(transfer);
  SetPhase(transfer, Phase::kClaimed);
  return true;
}

void File::EndTransfers(bool callerOnly) {
  Transfer* claimed = nullptr;  // threaded through fileNext once off the list
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!callerOnly) {
      closed_ = true;
      ::shutdown(fd_, SHUT_RDWR);  // wakes every poll and request on the socket
    }
    for (Transfer* t = pending_.head(); t != nullptr;) {
      Transfer* next = t->fileNext;
      if (!callerOnly || t->owner == CurrentThreadId()) {
        pending_.Remove(*t);
        SetPhase(*t, Phase::kClaimed);
        t->fileNext = claimed;
        claimed = t;
      }
      t = next;
    }
  }
  while (claimed != nullptr) {
    Transfer* next = claimed->fileNext;
    Event::Finish(*claimed, kErrorOperationAborted);
    claimed = next;
  }
}

}  // namespace posix

using posix::Acquire;
using posix::Fail;
using posix::File;

Handle OpenFile(const char* path, bool overlapped) {
  if (path == nullptr) return Fail(posix::kErrorInvalidParameter, kInvalidHandle);
  const int fd = posix::Connect(path);
  if (fd < 0) return Fail(posix::ErrorFromErrno(errno), kInvalidHandle);
  auto* file = new (std::nothrow) File(fd, overlapped);
  if (file == nullptr) ::close(fd);
  const Handle handle = posix::Register(file);
  return IsValid(handle) ? handle : kInvalidHandle;
}

IoStart ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* count,
                 Overlapped* overlapped) {
  return posix::StartTransfer(file, buffer, size, count, overlapped, posix::Direction::kRead);
}

IoStart ReadFileWaiting(Handle file, void* buffer, std::uint32_t size, std::uint32_t* count,
                        Overlapped* overlapped) {
  return posix::StartTransfer(file, buffer, size, count, overlapped,
                              posix::Direction::kWaitingRead);
}

IoStart WriteFile(Handle file, const void* buffer, std::uint32_t size, std::uint32_t* count,
                  Overlapped* overlapped) {
  return posix::StartTransfer(file, const_cast<void*>(buffer), size, count, overlapped,
                              posix::Direction::kWrite);
}

// Only the socket's shutdown ends a receive that waits: the file is ended
// as its close ends it, and stays referenced until the reader lets it go.
bool StopReading(Handle file, Overlapped* overlapped) {
  posix::Ref<File> target = Acquire<File>(file);
  if (!target) return Fail(kErrorInvalidHandle, false);
  if (overlapped == nullptr) return Fail(posix::kErrorInvalidParameter, false);
  target->EndTransfers(/*callerOnly=*/false);
  return true;
}

// The record knows its file: a transfer that has ended reports its outcome
// even after its file was closed, as on Windows.
bool GetOverlappedResult(Handle file, Overlapped* overlapped, std::uint32_t* count, bool wait) {
  if (!IsValid(file)) return Fail(kErrorInvalidHandle, false);
  if (overlapped == nullptr) return Fail(posix::kErrorInvalidParameter, false);
  posix::Transfer& transfer = posix::TransferOf(*overlapped);
  if (posix::PhaseOf(transfer) == posix::Phase::kIdle) {
    return Fail(posix::kErrorInvalidParameter, false);
  }
  if (posix::PhaseOf(transfer) != posix::Phase::kDone) {
    posix::Ref<posix::Event> event = Acquire<posix::Event>(overlapped->event);
    if (!event) return Fail(kErrorInvalidHandle, false);
    if (wait) {
      if (event->Wait(posix::Deadline::After(kInfinite), &transfer) != WaitResult::kSignalled) {
        return false;
      }
    } else {
      event->TryOnce(transfer);
      if (posix::PhaseOf(transfer) != posix::Phase::kDone) {
        return Fail(kErrorIoIncomplete, false);
      }
    }
  }
  // The count is stored also for a read that ended with kErrorMoreData.
  if (count != nullptr) *count = transfer.count;
  return transfer.error == 0 || Fail(transfer.error, false);
}

bool CancelIo(Handle file) {
  posix::Ref<File> target = Acquire<File>(file);
  if (!target) return Fail(kErrorInvalidHandle, false);
  target->EndTransfers(/*callerOnly=*/true);
  return true;
}

bool DeviceIoControl(Handle file, std::uint32_t code) {
  posix::Ref<File> target = Acquire<File>(file);
  if (!target) return Fail(kErrorInvalidHandle, false);
  if (target->overlapped()) return Fail(posix::kErrorInvalidParameter, false);
  return target->Request(code, posix::Deadline::After(posix::kControlTimeoutMs));
}

}  // namespace korlin::platform
