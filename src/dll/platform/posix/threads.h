// SPDX-License-Identifier: MIT
// Threads behind handles. A wait on the handle reports the end only once the
// thread has exited (joined), so no library code runs on it afterwards: a
// caller that has waited may unload the library at once.
#ifndef KORLIN_PLATFORM_POSIX_THREADS_H_
#define KORLIN_PLATFORM_POSIX_THREADS_H_

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>

#include "dll/platform/posix/deadline.h"
#include "dll/platform/posix/handles.h"

namespace korlin::platform::posix {

// The kernel's id of the calling thread (for CancelIo and priorities).
pid_t CurrentThreadId();

class Thread final : public Object {
 public:
  static constexpr Kind kKind = Kind::kThread;

  Thread(ThreadEntry entry, void* argument, ThreadPriority priority)
      : Object(kKind), entry_(entry), argument_(argument), priority_(priority) {}
  // Joins the thread if no wait has, unless it is the thread itself that
  // lets go last (it then still runs its exit: nobody has waited for it).
  ~Thread() override;

  // Starts the thread, which holds a reference to this object until it ends.
  // Returns 0 or the errno of the failure.
  int Start();

  // kSignalled once the thread has exited: its entry has returned and it has
  // been joined.
  WaitResult Wait(const Deadline& deadline);

 private:
  static void* Run(void* self);
  void Join();

  const ThreadEntry entry_;
  void* const argument_;
  const ThreadPriority priority_;
  pthread_t thread_{};
  bool started_ = false;
  std::mutex mutex_;
  std::condition_variable endedChanged_;
  bool ended_ = false;  // guarded by mutex_
  std::mutex joinMutex_;
  bool joined_ = false;  // guarded by joinMutex_
};

}  // namespace korlin::platform::posix

#endif  // KORLIN_PLATFORM_POSIX_THREADS_H_
