// SPDX-License-Identifier: MIT
// Thread priority on POSIX: the thread's nice value; above normal is one
// lower, where the process may lower it.
#include "tests/platform/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace korlin::platform {
namespace {

// Whether this process may lower a thread's nice value, found on a thread
// of its own so that the test thread keeps its priority.
bool MayRaisePriority() {
  bool allowed = false;
  std::thread([&] {
    allowed = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()),
                            CallingThreadPriority() - 1) == 0;
  }).join();
  return allowed;
}

}  // namespace

int CallingThreadPriority() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

int ExpectedPriority(ThreadPriority priority) {
  const int nice = CallingThreadPriority();
  return priority == ThreadPriority::kAboveNormal && MayRaisePriority() ? nice - 1 : nice;
}

}  // namespace korlin::platform
