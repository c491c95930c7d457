// SPDX-License-Identifier: MIT
// The hidden "PowerHelperWnd" window: found by its class like any top-level
// window, it turns WM_POWERBROADCAST suspend and resume into the callbacks,
// in the thread that created it, and goes away at the stop.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>

#include "dll/base/device_table.h"
#include "dll/lifecycle/library.h"
#include "dll/platform/power_notifications.h"
#include "tests/support/win32/process_windows.h"

namespace korlin::platform {
namespace {

using test::win32::PumpMessagesUntil;

constexpr char kClass[] = "PowerHelperWnd";

HWND FindOwnWindow() { return test::win32::FindOwnWindow(kClass); }

class PowerWindowTest : public ::testing::Test {
 protected:
  struct Calls {
    std::atomic<int> suspends{0};
    std::atomic<int> resumes{0};
    std::atomic<DWORD> thread{0};
  };

  static void OnSuspend(void* context) {
    auto* calls = static_cast<Calls*>(context);
    calls->thread = GetCurrentThreadId();
    ++calls->suspends;
  }
  static void OnResume(void* context) {
    auto* calls = static_cast<Calls*>(context);
    calls->thread = GetCurrentThreadId();
    ++calls->resumes;
  }

  void SetUp() override { StartPowerNotifications({&OnSuspend, &OnResume, &calls_}, &window_); }
  void TearDown() override { StopPowerNotifications(&window_); }

  Calls calls_;
  void* window_ = nullptr;
};

TEST_F(PowerWindowTest, HiddenTopLevelWindowOfTheClassExists) {
  HWND window = FindOwnWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window, window_);
  EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(GetParent(window), nullptr);
  char title[32] = {};
  GetWindowTextA(window, title, sizeof(title));
  EXPECT_STREQ(title, kClass);
}

TEST_F(PowerWindowTest, SuspendAndResumeReachTheCallbacksOtherEventsDoNot) {
  HWND window = FindOwnWindow();
  ASSERT_NE(window, nullptr);
  struct Case {
    WPARAM event;
    bool handled;
    int suspends;
    int resumes;
  };
  const Case cases[] = {
      {PBT_APMSUSPEND, true, 1, 0},
      {PBT_APMRESUMESUSPEND, true, 1, 1},
      {PBT_APMQUERYSUSPEND, false, 1, 1},
      {PBT_APMRESUMEAUTOMATIC, false, 1, 1},
      {PBT_APMPOWERSTATUSCHANGE, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    LRESULT result = SendMessageA(window, WM_POWERBROADCAST, c.event, 0);
    EXPECT_EQ(result, c.handled ? 1 : DefWindowProcA(window, WM_POWERBROADCAST, c.event, 0));
    EXPECT_EQ(calls_.suspends, c.suspends);
    EXPECT_EQ(calls_.resumes, c.resumes);
  }
}

// As the system's broadcast arrives: sent from elsewhere, it runs when the
// window's thread retrieves its messages, and in that thread.
TEST_F(PowerWindowTest, BroadcastFromAnotherThreadRunsInTheWindowsThread) {
  HWND window = FindOwnWindow();
  ASSERT_NE(window, nullptr);
  std::atomic<bool> returned{false};
  std::atomic<LRESULT> result{0};
  std::thread system([&] {
    result = SendMessageA(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
    returned = true;
  });
  EXPECT_TRUE(PumpMessagesUntil([&] { return returned.load(); }));
  system.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(calls_.suspends, 1);
  EXPECT_EQ(calls_.thread, GetCurrentThreadId());
}

TEST_F(PowerWindowTest, StopRemovesTheWindowAndTheClass) {
  HWND window = FindOwnWindow();
  ASSERT_NE(window, nullptr);
  StopPowerNotifications(&window_);
  EXPECT_EQ(window_, nullptr);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(test::win32::ClassRegistered(kClass));
}

// Only the creating thread may destroy the window: a stop elsewhere leaves it
// to close when its thread next retrieves messages, with no callback on the
// way, and a new start gets a working window all the same.
TEST_F(PowerWindowTest, StopFromAnotherThreadLeavesNoCallbackBehind) {
  HWND window = FindOwnWindow();
  ASSERT_NE(window, nullptr);
  std::thread unloader([this] { StopPowerNotifications(&window_); });
  unloader.join();
  EXPECT_EQ(window_, nullptr);
  if (IsWindow(window)) SendMessageA(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  EXPECT_TRUE(PumpMessagesUntil([&] { return !IsWindow(window); }));
  EXPECT_EQ(calls_.suspends, 0);

  StartPowerNotifications({&OnSuspend, &OnResume, &calls_}, &window_);
  HWND again = FindOwnWindow();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(SendMessageA(again, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0), 1);
  EXPECT_EQ(calls_.resumes, 1);
}

// The core's load and unload steps put the window up and take it down, and
// its events drive SuspendDevices and ResumeDevices.
TEST(LibraryPowerWindowTest, LoadCreatesTheWindowThatDrivesPowerState) {
  ASSERT_EQ(FindOwnWindow(), nullptr);
  LoadLibraryState();
  HWND window = FindOwnWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(Power().powerWindow.load(), window);
  EXPECT_EQ(SendMessageA(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0), 1);
  EXPECT_EQ(Power().suspending.load(), 1u);
  EXPECT_EQ(SendMessageA(window, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0), 1);
  EXPECT_EQ(Power().suspending.load(), 0u);
  UnloadLibraryState(/*closeOpenDevices=*/true);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(FindOwnWindow(), nullptr);
}

}  // namespace
}  // namespace korlin::platform
