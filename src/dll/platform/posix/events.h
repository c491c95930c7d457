// SPDX-License-Identifier: MIT
// Events, and the waits that drive the overlapped transfers bound to them.
//
// A transfer that cannot move at once is bound to its Overlapped's event.
// Whoever then waits on that event (WaitFor, GetOverlappedResult with wait)
// moves it: one waiter at a time, the poller, polls the sockets of the bound
// transfers together with the event's eventfd, moves the ready ones, stores
// their outcome and signals the event; the other waiters sleep on a 32-bit
// word (a futex). A frame from the adapter thus costs one wake-up of the
// waiting reader and no thread in between. The eventfd is made on the first
// poll and written only while a poller is parked, so Set and Reset of an
// event that nobody polls or waits for make no system call.
//
// Wake-ups are made after the lock is let go (the futex wake, the eventfd
// write): a woken thread never runs into the lock its waker still holds.
//
// Lock order: an event's lock, then a file's lock.
#ifndef KORLIN_PLATFORM_POSIX_EVENTS_H_
#define KORLIN_PLATFORM_POSIX_EVENTS_H_

#include <poll.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "dll/platform/posix/deadline.h"
#include "dll/platform/posix/handles.h"
#include "dll/platform/posix/transfer.h"

namespace korlin::platform::posix {

class Event final : public Object {
 public:
  static constexpr Kind kKind = Kind::kEvent;

  explicit Event(bool manualReset) : Object(kKind), manualReset_(manualReset) {}
  ~Event() override;

  // deferWake: the wake-ups wait for the calling thread's WakeDeferred.
  void Set(bool deferWake = false);
  void Reset();

  // Makes the wake-ups that this thread's deferred Sets left due.
  static void WakeDeferred();

  // Until the event is signalled (an auto-reset event is reset by it), or,
  // with `target`, until that transfer has ended (the signal left as it is).
  // kFailed when the event cannot poll (no eventfd to be had).
  WaitResult Wait(const Deadline& deadline, const Transfer* target);

  // Lists a transfer that could not move at once with its file and this
  // event, as kPending. False when the file has been closed meanwhile.
  bool Bind(Transfer& transfer, File& file);

  // Moves a pending transfer if it can move now, without waiting.
  void TryOnce(Transfer& transfer);

  // Ends a transfer that its file has claimed (close, CancelIo) with `error`.
  static void Finish(Transfer& transfer, std::uint32_t error);

 private:
  bool Satisfied(const Transfer* target) const;
  // Lets the lock go, then makes the wake-ups that the changes under it
  // left due.
  void Unlock(std::unique_lock<std::mutex>& lock, bool deferWake = false);
  void MakeWakes(bool sleepers, bool poller);
  // One poll of the bound transfers, as the poller; the lock is let go
  // meanwhile. False when the poll cannot be made.
  bool Drive(std::unique_lock<std::mutex>& lock, const Deadline& deadline);
  void Advance(Transfer& transfer);
  void Complete(Transfer& transfer);
  void Signal();
  void Wake();
  void WakeSleepers();

  const bool manualReset_;
  std::mutex mutex_;
  // The sleepers' futex word: bumped under mutex_ for each wake-up.
  std::atomic<std::uint32_t> wakeWord_{0};
  // All guarded by mutex_.
  bool signalled_ = false;
  int waiterCount_ = 0;           // threads asleep on wakeWord_
  bool wakeSleepersDue_ = false;  // wake wakeWord_ once the lock is let go
  bool wakePollerDue_ = false;    // write wakeFd_ once the lock is let go
  bool polling_ = false;          // a poller is in Drive
  bool pollerParked_ = false;     // ... and inside ppoll: wake it through wakeFd_
  bool wakeWritten_ = false;      // wakeFd_ holds a count to drain
  int wakeFd_ = -1;
  TransferList<&Transfer::eventNext, &Transfer::eventPrev> bound_;
  // The poller's scratch lists, kept to reuse their storage.
  std::vector<pollfd> pollFds_;
  std::vector<Transfer*> polled_;
  std::vector<File*> polledFiles_;
};

}  // namespace korlin::platform::posix

#endif  // KORLIN_PLATFORM_POSIX_EVENTS_H_
