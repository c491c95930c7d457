// SPDX-License-Identifier: MIT

#include "dll/platform/posix/threads.h"

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "dll/platform/posix/last_error.h"

namespace korlin::platform {
namespace posix {
namespace {

// One step above normal, as on Windows. Lowering the nice value needs a right
// the process may not have; then the thread runs as it is.
void RaisePriority() {
  const pid_t tid = CurrentThreadId();
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice - 1);
}

}  // namespace

pid_t CurrentThreadId() {
  thread_local const pid_t id = ::gettid();
  return id;
}

Thread::~Thread() {
  if (!started_ || joined_) return;
  if (pthread_equal(thread_, pthread_self())) {
    pthread_detach(thread_);
  } else {
    pthread_join(thread_, nullptr);
  }
}

int Thread::Start() {
  AddRef(*this);
  const int error = pthread_create(&thread_, nullptr, &Thread::Run, this);
  if (error != 0) {
    Release(*this);
    return error;
  }
  started_ = true;
  return 0;
}

// The priority is set by the thread itself before the entry runs, which is
// what creating it suspended and resuming it achieves on Windows.
void* Thread::Run(void* self) {
  auto& thread = *static_cast<Thread*>(self);
  if (thread.priority_ == ThreadPriority::kAboveNormal) RaisePriority();
  thread.entry_(thread.argument_);
  {
    std::lock_guard<std::mutex> lock(thread.mutex_);
    thread.ended_ = true;
  }
  thread.endedChanged_.notify_all();
  Release(thread);
  return nullptr;
}

WaitResult Thread::Wait(const Deadline& deadline) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto ended = [this] { return ended_; };
    if (deadline.never()) {
      endedChanged_.wait(lock, ended);
    } else if (!endedChanged_.wait_until(lock, deadline.at(), ended)) {
      return WaitResult::kTimeout;
    }
  }
  // The entry has returned; what is left is the thread's exit, which still
  // runs code of this library (the tail of Run, the release of its
  // reference). Joining waits that out, so a caller released by this wait may
  // close the handle and unmap the library.
  if (!pthread_equal(thread_, pthread_self())) Join();
  return WaitResult::kSignalled;
}

void Thread::Join() {
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (joined_) return;
  pthread_join(thread_, nullptr);
  joined_ = true;
}

}  // namespace posix

Handle StartThread(ThreadEntry entry, void* argument, ThreadPriority priority) {
  if (entry == nullptr) return posix::Fail(posix::kErrorInvalidParameter, kNoHandle);
  auto* thread = new (std::nothrow) posix::Thread(entry, argument, priority);
  const Handle handle = posix::Register(thread);
  if (!IsValid(handle)) return kNoHandle;
  // Nobody else has the handle yet, so the object is there to start.
  const int error = thread->Start();
  if (error != 0) {
    posix::Close(handle);
    return posix::Fail(posix::ErrorFromErrno(error), kNoHandle);
  }
  return handle;
}

void Sleep(std::uint32_t milliseconds) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(milliseconds / 1000);
  until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace korlin::platform
