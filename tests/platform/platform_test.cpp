// SPDX-License-Identifier: MIT
// Behaviour every binding of the platform layer shares: handles, events,
// locks and threads, run against each binding (natively, and under Wine for
// Windows) with a small per-binding peer where the system must be asked
// (thread_priority.h).
#include "dll/platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

#include "tests/platform/thread_priority.h"

namespace korlin::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Polls `condition` for up to 5 s.
template <class Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    Sleep(10);
  }
  return condition();
}

struct ResetCase {
  bool manualReset;
  WaitResult secondWait;  // a second wait after one signal
};

class EventResetTest : public ::testing::TestWithParam<ResetCase> {};

TEST_P(EventResetTest, SignalReleasesWaitsAsItsKindSays) {
  UniqueHandle event(NewEvent(GetParam().manualReset));
  ASSERT_TRUE(IsValid(event.Get()));
  EXPECT_EQ(WaitFor(event.Get(), 0), WaitResult::kTimeout);
  ASSERT_TRUE(SetEvent(event.Get()));
  ASSERT_TRUE(SetEvent(event.Get()));  // two signals before a wait are one
  EXPECT_EQ(WaitFor(event.Get(), 0), WaitResult::kSignalled);
  EXPECT_EQ(WaitFor(event.Get(), 0), GetParam().secondWait);
  ASSERT_TRUE(ResetEvent(event.Get()));
  EXPECT_EQ(WaitFor(event.Get(), 0), WaitResult::kTimeout);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EventResetTest,
                         ::testing::Values(ResetCase{true, WaitResult::kSignalled},
                                           ResetCase{false, WaitResult::kTimeout}),
                         [](const auto& info) {
                           return info.param.manualReset ? "ManualReset" : "AutoReset";
                         });

TEST(EventTest, TimedWaitLastsItsTimeout) {
  UniqueHandle event(NewEvent(true));
  const auto start = Clock::now();
  EXPECT_EQ(WaitFor(event.Get(), 60), WaitResult::kTimeout);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(50));  // a timer tick of slack
  EXPECT_LT(waited, std::chrono::seconds(5));
}

struct Waiter {
  Handle event;
  std::atomic<int>* released;
};

std::uint32_t WaitForever(void* argument) {
  auto* waiter = static_cast<Waiter*>(argument);
  if (WaitFor(waiter->event, kInfinite) == WaitResult::kSignalled) ++*waiter->released;
  return 0;
}

// Each signal of an auto-reset event releases exactly one of the threads
// waiting without a limit; a manual-reset event releases them all.
TEST(EventTest, SignalFromAnotherThreadEndsInfiniteWaits) {
  for (const bool manualReset : {false, true}) {
    SCOPED_TRACE(manualReset ? "manual reset" : "auto reset");
    UniqueHandle event(NewEvent(manualReset));
    std::atomic<int> released{0};
    Waiter waiter{event.Get(), &released};
    UniqueHandle first(StartThread(&WaitForever, &waiter, ThreadPriority::kNormal));
    UniqueHandle second(StartThread(&WaitForever, &waiter, ThreadPriority::kNormal));
    Sleep(50);
    ASSERT_TRUE(SetEvent(event.Get()));
    ASSERT_TRUE(Eventually([&] { return released.load() >= 1; }));
    Sleep(50);
    EXPECT_EQ(released.load(), manualReset ? 2 : 1);
    ASSERT_TRUE(SetEvent(event.Get()));
    EXPECT_EQ(WaitFor(first.Get(), 5000), WaitResult::kSignalled);
    EXPECT_EQ(WaitFor(second.Get(), 5000), WaitResult::kSignalled);
    EXPECT_EQ(released.load(), 2);
  }
}

struct Contender {
  Lock* lock;
  std::atomic<bool> entered{false};
};

std::uint32_t EnterAndLeave(void* argument) {
  auto* contender = static_cast<Contender*>(argument);
  LockGuard guard(*contender->lock);
  contender->entered = true;
  return 0;
}

TEST(LockTest, OwnerReentersAndOthersWaitUntilItHasLeftAsOftenAsEntered) {
  Lock lock;
  Contender contender{&lock};
  lock.Enter();
  lock.Enter();
  UniqueHandle thread(StartThread(&EnterAndLeave, &contender, ThreadPriority::kNormal));
  lock.Leave();
  Sleep(50);
  EXPECT_FALSE(contender.entered.load());
  lock.Leave();
  EXPECT_EQ(WaitFor(thread.Get(), 5000), WaitResult::kSignalled);
  EXPECT_TRUE(contender.entered.load());
}

struct Gate {
  Handle open;
  std::atomic<bool> passed{false};
};

std::uint32_t PassGate(void* argument) {
  auto* gate = static_cast<Gate*>(argument);
  WaitFor(gate->open, kInfinite);
  gate->passed = true;
  return 0;
}

class ThreadTest : public ::testing::TestWithParam<ThreadPriority> {};

TEST_P(ThreadTest, HandleIsSignalledOnceTheEntryHasReturned) {
  UniqueHandle open(NewEvent(true));
  Gate gate{open.Get()};
  UniqueHandle thread(StartThread(&PassGate, &gate, GetParam()));
  ASSERT_TRUE(IsValid(thread.Get()));
  EXPECT_EQ(WaitFor(thread.Get(), 50), WaitResult::kTimeout);
  ASSERT_TRUE(SetEvent(open.Get()));
  EXPECT_EQ(WaitFor(thread.Get(), 5000), WaitResult::kSignalled);
  EXPECT_TRUE(gate.passed.load());
  EXPECT_EQ(WaitFor(thread.Get(), 0), WaitResult::kSignalled);  // it stays signalled
}

TEST_P(ThreadTest, ClosingTheHandleLeavesTheThreadRunning) {
  UniqueHandle open(NewEvent(true));
  Gate gate{open.Get()};
  ASSERT_TRUE(CloseHandle(StartThread(&PassGate, &gate, GetParam())));
  ASSERT_TRUE(SetEvent(open.Get()));
  EXPECT_TRUE(Eventually([&] { return gate.passed.load(); }));
}

std::uint32_t RecordPriority(void* argument) {
  *static_cast<int*>(argument) = CallingThreadPriority();
  return 0;
}

// The entry runs only after the priority has been set: its first look at
// its own priority already sees it.
TEST_P(ThreadTest, EntryStartsAtItsPriority) {
  int seen = -1000;
  UniqueHandle thread(StartThread(&RecordPriority, &seen, GetParam()));
  ASSERT_EQ(WaitFor(thread.Get(), 5000), WaitResult::kSignalled);
  EXPECT_EQ(seen, ExpectedPriority(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Priorities, ThreadTest,
                         ::testing::Values(ThreadPriority::kNormal, ThreadPriority::kAboveNormal),
                         [](const auto& info) {
                           return info.param == ThreadPriority::kNormal ? "Normal" : "AboveNormal";
                         });

// Calls on the two "no object" values, and on POSIX on a closed handle, fail
// with kErrorInvalidHandle and touch nothing. Windows hands the value of a
// closed handle out again by design (here to the run-time's own objects), so
// a closed value is no object only where values are never reused.
TEST(HandleTest, CallsOnNoObjectFail) {
  UniqueHandle completion(NewEvent(true));
  std::vector<Handle> handles = {kNoHandle, kInvalidHandle};
#if !defined(_WIN32)
  const Handle closedEvent = NewEvent(true);
  ASSERT_TRUE(CloseHandle(closedEvent));
  handles.push_back(closedEvent);
#endif
  for (const Handle handle : handles) {
    SCOPED_TRACE(::testing::Message() << "handle " << handle);
    EXPECT_FALSE(SetEvent(handle));
    EXPECT_EQ(LastError(), kErrorInvalidHandle);
    EXPECT_FALSE(ResetEvent(handle));
    EXPECT_EQ(LastError(), kErrorInvalidHandle);
    EXPECT_EQ(WaitFor(handle, 0), WaitResult::kFailed);
    EXPECT_EQ(LastError(), kErrorInvalidHandle);
    // kInvalidHandle is the current process's pseudo-handle to Win32: a wait
    // on it that reached the system would never end.
    EXPECT_EQ(WaitFor(handle, kInfinite), WaitResult::kFailed);
    EXPECT_EQ(LastError(), kErrorInvalidHandle);
    EXPECT_FALSE(CloseHandle(handle));
    EXPECT_EQ(LastError(), kErrorInvalidHandle);
    EXPECT_FALSE(CancelIo(handle));
    EXPECT_FALSE(DeviceIoControl(handle, 0x220004));
    std::uint32_t count = 7;
    Overlapped overlapped;
    overlapped.event = completion.Get();
    unsigned char buffer[16] = {};
    EXPECT_EQ(ReadFile(handle, buffer, sizeof buffer, &count, &overlapped), IoStart::kFailed);
    EXPECT_EQ(LastError(), kErrorInvalidHandle);
    EXPECT_EQ(WriteFile(handle, buffer, sizeof buffer, &count, &overlapped), IoStart::kFailed);
    EXPECT_EQ(LastError(), kErrorInvalidHandle);
    EXPECT_FALSE(GetOverlappedResult(handle, &overlapped, &count, /*wait=*/true));
    EXPECT_EQ(WaitFor(overlapped.event, 0), WaitResult::kTimeout);
  }
}

TEST(HandleTest, SecondCloseFails) {
  const Handle event = NewEvent(/*manualReset=*/true);
  ASSERT_TRUE(IsValid(event));
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(event));
}

// The owner of a handle closes it once: when it goes, or when it is given
// another; a move hands it on unclosed. Both "none" values are no handle.
TEST(HandleTest, UniqueHandleClosesOnceAndTakesBothNoneValuesForNone) {
  for (const Handle none : {kNoHandle, kInvalidHandle}) {
    UniqueHandle owner(none);
    EXPECT_FALSE(owner.Valid());
    owner.Reset();  // closes nothing
  }
  const Handle kept = NewEvent(/*manualReset=*/true);
  const Handle replaced = NewEvent(/*manualReset=*/true);
  const Handle dropped = NewEvent(/*manualReset=*/true);
  {
    UniqueHandle first(kept);
    UniqueHandle second(std::move(first));
    EXPECT_FALSE(first.Valid());
    UniqueHandle third(replaced);
    third = std::move(second);  // closes `replaced`
    EXPECT_EQ(third.Release(), kept);
    third.Reset(dropped);
  }  // closes `dropped`
  EXPECT_FALSE(CloseHandle(replaced));
  EXPECT_FALSE(CloseHandle(dropped));
  EXPECT_TRUE(CloseHandle(kept));  // released, never closed
}

TEST(HandleTest, EventCallsOnAThreadHandleFail) {
  UniqueHandle open(NewEvent(true));
  Gate gate{open.Get()};
  UniqueHandle thread(StartThread(&PassGate, &gate, ThreadPriority::kNormal));
  EXPECT_FALSE(SetEvent(thread.Get()));
  EXPECT_FALSE(ResetEvent(thread.Get()));
  EXPECT_FALSE(gate.passed.load());
  SetEvent(open.Get());
  EXPECT_EQ(WaitFor(thread.Get(), 5000), WaitResult::kSignalled);
}

}  // namespace
}  // namespace korlin::platform
