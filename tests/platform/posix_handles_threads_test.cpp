// Handle values and thread priorities of the POSIX binding.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "platform/platform.h"

namespace korlin::platform {
namespace {

// A stale copy of a closed handle must never reach the object that took its
// place in the table.
TEST(HandleValueTest, ClosedHandleValueIsNeverHandedOutAgain) {
  const Handle stale = NewEvent(true);
  ASSERT_TRUE(CloseHandle(stale));
  std::set<Handle> seen;
  for (int i = 0; i < 1000; ++i) {
    const Handle event = NewEvent(true);
    ASSERT_TRUE(IsValid(event));
    EXPECT_NE(event, stale);
    EXPECT_TRUE(seen.insert(event).second);
    EXPECT_FALSE(SetEvent(stale));
    CloseHandle(event);
  }
}

int NiceOfCallingThread() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

std::uint32_t RecordNice(void* argument) {
  *static_cast<int*>(argument) = NiceOfCallingThread();
  return 0;
}

// Whether this process may lower a thread's nice value, found on a thread
// of its own so that the test thread keeps its priority.
bool MayRaisePriority() {
  bool allowed = false;
  std::thread([&] {
    allowed =
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), NiceOfCallingThread() - 1) == 0;
  }).join();
  return allowed;
}

// The entry runs only after the priority has been set: its first look at
// its own nice value already sees it.
TEST(ThreadPriorityTest, EntryStartsAtItsPriority) {
  const int nice = NiceOfCallingThread();
  for (const ThreadPriority priority : {ThreadPriority::kNormal, ThreadPriority::kAboveNormal}) {
    int seen = 100;
    const Handle thread = StartThread(&RecordNice, &seen, priority);
    ASSERT_EQ(WaitFor(thread, 5000), WaitResult::kSignalled);
    CloseHandle(thread);
    const bool raised = priority == ThreadPriority::kAboveNormal && MayRaisePriority();
    EXPECT_EQ(seen, raised ? nice - 1 : nice);
  }
}

}  // namespace
}  // namespace korlin::platform
