#include "platform/posix/events.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/posix/files.h"
#include "platform/posix/last_error.h"
#include "platform/posix/threads.h"

namespace korlin::platform {
namespace posix {

Event::~Event() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Event::Set() {
  std::lock_guard<std::mutex> lock(mutex_);
  Signal();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool Event::Satisfied(const Transfer* target) const {
  return target != nullptr ? PhaseOf(*target) == Phase::kDone : signalled_;
}

WaitResult Event::Wait(const Deadline& deadline, const Transfer* target) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The pass after the deadline still polls once, so that a wait with time-out
  // 0 moves whatever can move at once.
  for (bool expired = false;;) {
    if (Satisfied(target)) {
      if (target == nullptr && !manualReset_) signalled_ = false;
      return WaitResult::kSignalled;
    }
    if (expired) return WaitResult::kTimeout;
    expired = deadline.Passed();
    if (!polling_ && !bound_.empty()) {
      if (!Drive(lock, deadline)) return WaitResult::kFailed;
    } else if (!expired) {
      ++waiterCount_;
      if (deadline.never()) {
        waiters_.wait(lock);
      } else {
        waiters_.wait_until(lock, deadline.at());
      }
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
  lock.unlock();
  timespec left{};
  const int ready = ::ppoll(pollFds_.data(), pollFds_.size(), deadline.Left(&left), nullptr);
  const int pollError = errno;
  lock.lock();
  pollerParked_ = false;
  if (wakeWritten_) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(wakeFd_, &count, sizeof count);
    wakeWritten_ = false;
  }
  for (std::size_t i = 0; i < polled_.size(); ++i) {
    // Only a transfer still bound is touched: one that ended may be gone.
    if (pollFds_[i].revents != 0 && bound_.Contains(polled_[i])) Advance(*polled_[i]);
  }
  for (File* file : polledFiles_) Release(*file);
  polling_ = false;
  // A sleeping waiter may have to take over the polling.
  if (waiterCount_ > 0) waiters_.notify_all();
  return ready >= 0 || pollError == EINTR || Fail(ErrorFromErrno(pollError), false);
}

bool Event::Bind(Transfer& transfer, File& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  transfer.event = this;
  transfer.file = &file;
  if (!file.Enlist(transfer)) return false;
  AddRef(*this);
  AddRef(file);
  bound_.Push(transfer);
  Wake();  // a poller must add it to its poll, a sleeper may become the poller
  return true;
}

void Event::TryOnce(Transfer& transfer) {
  std::lock_guard<std::mutex> lock(mutex_);
  Advance(transfer);
}

void Event::Advance(Transfer& transfer) {
  // Only a pending transfer is sure to have its file still referenced.
  if (PhaseOf(transfer) == Phase::kPending && transfer.file->Advance(transfer)) Complete(transfer);
}

void Event::Finish(Transfer& transfer, std::uint32_t error) {
  Event& event = *transfer.event;
  Ref<Event> keep = Ref<Event>::Share(event);
  std::lock_guard<std::mutex> lock(event.mutex_);
  transfer.error = error;
  transfer.count = 0;
  event.Complete(transfer);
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
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    wakeWritten_ = true;
  }
  if (waiterCount_ > 0) waiters_.notify_all();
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
