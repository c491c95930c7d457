// SPDX-License-Identifier: MIT

#include "dll/platform/posix/events.h"

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <new>
#include <utility>

#include "dll/platform/posix/files.h"
#include "dll/platform/posix/last_error.h"
#include "dll/platform/posix/threads.h"

namespace korlin::platform {
namespace posix {

namespace {

// Sleeps while `word` holds `seen`, until woken or the deadline passes (on
// CLOCK_MONOTONIC, as steady_clock is here). Any return may be early.
void SleepOn(std::atomic<std::uint32_t>& word, std::uint32_t seen, const Deadline& deadline) {
  timespec at{};
  if (!deadline.never()) {
    const auto since = deadline.at().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  }
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen,
            deadline.never() ? nullptr : &at, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void WakeAllOn(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

}  // namespace

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

Event::~Event() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

namespace {

// The wake-ups a thread's deferred Sets left due, each holding a reference
// to its event. Plain data, so the thread needs no destructor of its own.
struct DeferredWake {
  Event* event;
  bool sleepers;
  bool poller;
};
constexpr int kDeferredWakes = 8;
thread_local DeferredWake t_deferred[kDeferredWakes];
thread_local int t_deferredCount = 0;

}  // namespace

void Event::Set(bool deferWake) {
  std::unique_lock<std::mutex> lock(mutex_);
  Signal();
  Unlock(lock, deferWake);
}

void Event::WakeDeferred() {
  while (t_deferredCount > 0) {
    const DeferredWake due = t_deferred[--t_deferredCount];
    due.event->MakeWakes(due.sleepers, due.poller);
    Release(*due.event);
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool Event::Satisfied(const Transfer* target) const {
  return target != nullptr ? PhaseOf(*target) == Phase::kDone : signalled_;
}

// The caller holds a reference to the event, so it outlives the wake-ups.
void Event::Unlock(std::unique_lock<std::mutex>& lock, bool deferWake) {
  const bool sleepers = std::exchange(wakeSleepersDue_, false);
  const bool poller = std::exchange(wakePollerDue_, false);
  lock.unlock();
  if (!sleepers && !poller) return;
  if (deferWake && t_deferredCount < kDeferredWakes) {
    AddRef(*this);
    t_deferred[t_deferredCount++] = {this, sleepers, poller};
    return;
  }
  MakeWakes(sleepers, poller);
}

void Event::MakeWakes(bool sleepers, bool poller) {
  if (poller) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  }
  if (sleepers) WakeAllOn(wakeWord_);
}

WaitResult Event::Wait(const Deadline& deadline, const Transfer* target) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The pass after the deadline still polls once, so that a wait with time-out
  // 0 moves whatever can move at once.
  for (bool expired = false;;) {
    if (Satisfied(target)) {
      if (target == nullptr && !manualReset_) signalled_ = false;
      Unlock(lock);
      return WaitResult::kSignalled;
    }
    if (expired) {
      Unlock(lock);
      return WaitResult::kTimeout;
    }
    expired = deadline.Passed();
    if (!polling_ && !bound_.empty()) {
      if (!Drive(lock, deadline)) {
        Unlock(lock);
        return WaitResult::kFailed;
      }
    } else if (!expired) {
      // A waker bumps the word under the lock, so a wake-up that comes
      // between the unlock and the sleep is not missed.
      ++waiterCount_;
      const std::uint32_t seen = wakeWord_.load(std::memory_order_relaxed);
      Unlock(lock);
      SleepOn(wakeWord_, seen, deadline);
      lock.lock();
      --waiterCount_;
    }
  }
}

bool Event::Drive(std::unique_lock<std::mutex>& lock, const Deadline& deadline) {
  if (wakeFd_ < 0) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return Fail(ErrorFromErrno(errno), false);
  }
  pollFds_.clear();
  polled_.clear();
  polledFiles_.clear();
  for (Transfer* t = bound_.head(); t != nullptr; t = t->eventNext) {
    if (PhaseOf(*t) != Phase::kPending) continue;  // claimed: its ender signals us
    // The poller's own reference keeps the descriptor from being closed and
    // reused while it polls, whatever happens to the transfer.
    AddRef(*t->file);
    pollFds_.push_back({t->file->fd(), static_cast<short>(t->write ? POLLOUT : POLLIN), 0});
    polled_.push_back(t);
    polledFiles_.push_back(t->file);
  }
  pollFds_.push_back({wakeFd_, POLLIN, 0});
  polling_ = true;
  pollerParked_ = true;
  Unlock(lock);
  timespec left{};
  const int ready = ::ppoll(pollFds_.data(), pollFds_.size(), deadline.Left(&left), nullptr);
  const int pollError = errno;
  lock.lock();
  pollerParked_ = false;
  // The count is drained when it is there: a waker writes it after letting
  // the lock go, possibly once this poll has ended (the next poll then
  // returns at once and drains it).
  wakeWritten_ = false;
  if (ready > 0 && (pollFds_.back().revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(wakeFd_, &count, sizeof count);
  }
  for (std::size_t i = 0; i < polled_.size(); ++i) {
    // Only a transfer still bound is touched: one that ended may be gone.
    if (pollFds_[i].revents != 0 && bound_.Contains(polled_[i])) Advance(*polled_[i]);
  }
  for (File* file : polledFiles_) Release(*file);
  polling_ = false;
  // A sleeping waiter may have to take over the polling.
  WakeSleepers();
  return ready >= 0 || pollError == EINTR || Fail(ErrorFromErrno(pollError), false);
}

bool Event::Bind(Transfer& transfer, File& file) {
  std::unique_lock<std::mutex> lock(mutex_);
  transfer.event = this;
  transfer.file = &file;
  if (!file.Enlist(transfer)) return false;
  AddRef(*this);
  AddRef(file);
  bound_.Push(transfer);
  Wake();  // a poller must add it to its poll, a sleeper may become the poller
  Unlock(lock);
  return true;
}

void Event::TryOnce(Transfer& transfer) {
  std::unique_lock<std::mutex> lock(mutex_);
  Advance(transfer);
  Unlock(lock);
}

void Event::Advance(Transfer& transfer) {
  // Only a pending transfer is sure to have its file still referenced.
  if (PhaseOf(transfer) == Phase::kPending && transfer.file->Advance(transfer)) Complete(transfer);
}

void Event::Finish(Transfer& transfer, std::uint32_t error) {
  Event& event = *transfer.event;
  Ref<Event> keep = Ref<Event>::Share(event);
  std::unique_lock<std::mutex> lock(event.mutex_);
  transfer.error = error;
  transfer.count = 0;
  event.Complete(transfer);
  event.Unlock(lock);
}

// The caller holds a reference to this event besides the transfer's.
void Event::Complete(Transfer& transfer) {
  bound_.Remove(transfer);
  File* file = transfer.file;
  SetPhase(transfer, Phase::kDone);  // the owner may reuse the record from here on
  Signal();
  Release(*file);
  Release(*this);
}

void Event::Signal() {
  signalled_ = true;
  Wake();
}

void Event::Wake() {
  if (pollerParked_ && !wakeWritten_) {
    wakeWritten_ = true;
    wakePollerDue_ = true;
  }
  WakeSleepers();
}

void Event::WakeSleepers() {
  if (waiterCount_ == 0) return;
  wakeWord_.fetch_add(1, std::memory_order_relaxed);
  wakeSleepersDue_ = true;
}

}  // namespace posix

using posix::Acquire;
using posix::Event;
using posix::Fail;

Handle NewEvent(bool manualReset) { return posix::Register(new (std::nothrow) Event(manualReset)); }

bool SetEvent(Handle event) {
  posix::Ref<Event> object = Acquire<Event>(event);
  if (!object) return Fail(kErrorInvalidHandle, false);
  object->Set();
  return true;
}

bool SetEventDeferringWake(Handle event) {
  posix::Ref<Event> object = Acquire<Event>(event);
  if (!object) return Fail(kErrorInvalidHandle, false);
  object->Set(/*deferWake=*/true);
  return true;
}

void WakeDeferred() { Event::WakeDeferred(); }

bool ResetEvent(Handle event) {
  posix::Ref<Event> object = Acquire<Event>(event);
  if (!object) return Fail(kErrorInvalidHandle, false);
  object->Reset();
  return true;
}

WaitResult WaitFor(Handle object, std::uint32_t timeoutMs) {
  posix::Ref<posix::Object> waited = posix::AcquireObject(object);
  if (!waited) return Fail(kErrorInvalidHandle, WaitResult::kFailed);
  const posix::Deadline deadline = posix::Deadline::After(timeoutMs);
  switch (waited->kind()) {
    case posix::Object::Kind::kEvent:
      return static_cast<Event&>(*waited).Wait(deadline, /*target=*/nullptr);
    case posix::Object::Kind::kThread:
      return static_cast<posix::Thread&>(*waited).Wait(deadline);
    default:
      return Fail(kErrorInvalidHandle, WaitResult::kFailed);
  }
}

}  // namespace korlin::platform
