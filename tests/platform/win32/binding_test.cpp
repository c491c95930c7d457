// SPDX-License-Identifier: MIT
// The Win32 binding of the platform layer, for real: thread exit codes,
// named mutexes, and what opening and controlling named pipes that the test
// serves does.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "dll/platform/platform.h"
#include "sim/win32/device_interface.h"
#include "sim/win32/pipe_server.h"

namespace korlin::platform {
namespace {

using sim::PipeServer;
using sim::UniqueName;

// Bounds for waits that end early when all is well.
constexpr std::uint32_t kLongWaitMs = 10000;

// Handles, events, locks, thread priorities and pipe files follow the shared
// contracts (tests/platform/platform_test.cpp and pipe_file_test.cpp, run
// under Wine too); here only what the contracts leave to the binding.

// ---------------------------------------------------------------- threads

std::uint32_t ReturnAnswer(void* argument) {
  *static_cast<DWORD*>(argument) = GetCurrentThreadId();
  return 42;
}

TEST(Win32ThreadTest, ExitCodeIsWhatTheEntryReturned) {
  DWORD threadId = 0;
  Handle thread = StartThread(&ReturnAnswer, &threadId, ThreadPriority::kNormal);
  ASSERT_TRUE(IsValid(thread));
  ASSERT_EQ(WaitFor(thread, kLongWaitMs), WaitResult::kSignalled);
  EXPECT_NE(threadId, GetCurrentThreadId());
  DWORD exitCode = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &exitCode));
  EXPECT_EQ(exitCode, 42u);
  CloseHandle(thread);
}

// ---------------------------------------------------------------- claims

// The claim is the named mutex: taken while its holder's handle is open,
// free again once it is closed; the interface path is not looked at.
TEST(Win32NamedMutexTest, ReportsANameTakenUntilItsHandleIsClosed) {
  std::string name = UniqueName("VEXKORLINTEST");
  // A stale last error must not pass for "taken".
  SetLastError(ERROR_ALREADY_EXISTS);
  Claim claim = Claim::kTaken;
  Handle first = ClaimDevice(name.c_str(), "", &claim);
  ASSERT_TRUE(IsValid(first));
  EXPECT_EQ(claim, Claim::kHeld);
  EXPECT_EQ(ClaimDevice(name.c_str(), "not looked at", &claim), kNoHandle);
  EXPECT_EQ(claim, Claim::kTaken);
  CloseHandle(first);
  Handle third = ClaimDevice(name.c_str(), "", &claim);
  EXPECT_EQ(claim, Claim::kHeld);
  CloseHandle(third);
}

// ---------------------------------------------------------------- files

TEST(Win32FileTest, OpeningAPipeNobodyServesFails) {
  std::string name = "\\\\.\\pipe\\" + UniqueName("nobody");
  EXPECT_EQ(OpenFile(name.c_str(), /*overlapped=*/true), kInvalidHandle);
  EXPECT_EQ(OpenFile(nullptr, /*overlapped=*/false), kInvalidHandle);
}

// The control request at open goes to the interface path; the named-pipe
// stand-in refuses it, and the handle must still work afterwards.
TEST(Win32FileTest, ControlRequestOnAPipeFailsWithoutHarm) {
  PipeServer server(UniqueName("control"));
  ASSERT_TRUE(server.Start());
  Handle control = OpenFile(server.PipeName(PipeServer::kControl).c_str(), /*overlapped=*/false);
  ASSERT_TRUE(IsValid(control));
  EXPECT_FALSE(DeviceIoControl(control, 0x220004));
  const std::uint8_t code[4] = {0x04, 0x00, 0x22, 0x00};
  std::uint32_t count = 0;
  EXPECT_EQ(WriteFile(control, code, sizeof(code), &count, /*overlapped=*/nullptr),
            IoStart::kCompleted);
  EXPECT_EQ(count, sizeof(code));
  EXPECT_TRUE(server.WaitForReceived(PipeServer::kControl, 1, kLongWaitMs));
  EXPECT_TRUE(CloseHandle(control));
}

}  // namespace
}  // namespace korlin::platform
