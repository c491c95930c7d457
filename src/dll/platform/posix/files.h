// SPDX-License-Identifier: MIT
// Files: connections to the SEQPACKET sockets of the device directory. One
// message is one transfer: an empty message is a transfer of 0 bytes, only
// the peer's shutdown ends the connection; a message longer than the read's
// buffer fills the buffer, loses the rest and ends the read with
// kErrorMoreData. Every transfer is non-blocking but a reader's waiting
// receive (ReadFileWaiting), which the socket's shutdown alone ends. The
// descriptor is closed only when the last reference goes, so no descriptor
// number is reused while a thread may still poll it or wait in it; closing
// the handle shuts the socket down and ends every pending transfer at once.
#ifndef KORLIN_PLATFORM_POSIX_FILES_H_
#define KORLIN_PLATFORM_POSIX_FILES_H_

#include <cstdint>
#include <mutex>

#include "dll/platform/posix/deadline.h"
#include "dll/platform/posix/handles.h"
#include "dll/platform/posix/transfer.h"

namespace korlin::platform::posix {

// The outcome of one attempt to move a message.
struct Moved {
  bool wouldBlock = false;
  std::uint32_t error = 0;
  std::uint32_t count = 0;
};

class File final : public Object {
 public:
  static constexpr Kind kKind = Kind::kFile;

  File(int fd, bool overlapped) : Object(kKind), fd_(fd), overlapped_(overlapped) {}
  ~File() override;

  int fd() const { return fd_; }
  bool overlapped() const { return overlapped_; }

  void OnClose() override;

  // One send or receive of one message; wait: a receive that waits for
  // the message (only the socket's shutdown ends it early).
  Moved Move(void* buffer, std::uint32_t size, bool write, bool wait = false) const;

  // Whether the file has been ended: closed, or its reading stopped.
  bool Stopped();

  // A control request: the code out, the answer back, by the deadline.
  bool Request(std::uint32_t code, const Deadline& deadline) const;

  // Lists a transfer as pending (the event's lock is held); false once closed.
  bool Enlist(Transfer& transfer);

  // Moves a pending transfer if it can move now; when it has ended, claims it
  // (true) and stores its outcome. The event's lock is held.
  bool Advance(Transfer& transfer);

  // Ends the pending transfers of the calling thread (CancelIo), or all of
  // them, with kErrorOperationAborted.
  void EndTransfers(bool callerOnly);

 private:
  bool PeerHasClosed() const;
  Moved MoveBy(void* buffer, std::uint32_t size, bool write, const Deadline& deadline) const;

  const int fd_;
  const bool overlapped_;
  std::mutex mutex_;
  bool closed_ = false;                                             // guarded by mutex_
  TransferList<&Transfer::fileNext, &Transfer::filePrev> pending_;  // guarded by mutex_
};

}  // namespace korlin::platform::posix

#endif  // KORLIN_PLATFORM_POSIX_FILES_H_
