// The Win32 binding of the platform layer, for real: thread exit codes,
// named mutexes, and files with overlapped transfers over named pipes that
// the test serves.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "sim/win32/device_interface.h"
#include "sim/win32/pipe_server.h"

namespace korlin::platform {
namespace {

using sim::PipeServer;
using sim::UniqueName;

// Bounds for waits that end early when all is well.
constexpr std::uint32_t kLongWaitMs = 10000;

// Handles, events, locks and thread priorities follow the shared contract
// (tests/platform/platform_test.cpp, run under Wine too); here only what the
// contract leaves to the binding.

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

TEST(Win32NamedMutexTest, ReportsANameTakenUntilEveryHandleIsClosed) {
  std::string name = UniqueName("VEXKORLINTEST");
  // A stale last error must not pass for "taken".
  SetLastError(ERROR_ALREADY_EXISTS);
  bool taken = true;
  Handle first = CreateNamedMutex(name.c_str(), &taken);
  ASSERT_TRUE(IsValid(first));
  EXPECT_FALSE(taken);
  Handle second = CreateNamedMutex(name.c_str(), &taken);
  ASSERT_TRUE(IsValid(second));
  EXPECT_TRUE(taken);
  CloseHandle(second);
  CloseHandle(first);
  Handle third = CreateNamedMutex(name.c_str(), &taken);
  EXPECT_FALSE(taken);
  CloseHandle(third);
}

// ---------------------------------------------------------------- files

// A client end of one served pipe, opened overlapped as the library opens
// its pipe files.
class Win32PipeFileTest : public ::testing::Test {
 protected:
  static constexpr int kPipe = 1;
  // Small enough that a kLargeMessage fills the pipe while nobody reads.
  static constexpr DWORD kPipeBuffer = 64;
  static constexpr std::uint32_t kLargeMessage = 4096;

  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    // Nothing is taken from the pipe until a test lets the server read.
    server_.SetReading(kPipe, false);
    file_ = OpenFile(server_.PipeName(kPipe).c_str(), /*overlapped=*/true);
    ASSERT_TRUE(IsValid(file_));
    ASSERT_TRUE(server_.WaitForAccepted(kPipe, 1, kLongWaitMs));
    overlapped_.event = NewEvent(/*manualReset=*/true);
    ASSERT_TRUE(IsValid(overlapped_.event));
  }

  void TearDown() override {
    CloseHandle(file_);
    CloseHandle(overlapped_.event);
  }

  // Starts a read and waits for it, whether it completes at once or later.
  bool ReadMessage(std::vector<std::uint8_t>& message) {
    message.assign(1024, 0);
    std::uint32_t count = 0;
    switch (ReadFile(file_, message.data(), static_cast<std::uint32_t>(message.size()), &count,
                     &overlapped_)) {
      case IoStart::kCompleted:
        break;
      case IoStart::kPending:
        if (WaitFor(overlapped_.event, kLongWaitMs) != WaitResult::kSignalled) return false;
        if (!GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/false)) return false;
        break;
      case IoStart::kFailed:
        return false;
    }
    message.resize(count);
    return true;
  }

  PipeServer server_{UniqueName("bind"),
                     PipeServer::Options{.instances = 1, .bufferSize = kPipeBuffer}};
  Handle file_ = kInvalidHandle;
  Overlapped overlapped_;
};

TEST_F(Win32PipeFileTest, WriteThatFitsCompletesAtOnce) {
  const std::uint8_t packet[16] = {0x01, 0x02, 0x03};
  std::uint32_t count = 0;
  ASSERT_EQ(WriteFile(file_, packet, sizeof(packet), &count, &overlapped_), IoStart::kCompleted);
  EXPECT_EQ(count, sizeof(packet));
  server_.SetReading(kPipe, true);
  ASSERT_TRUE(server_.WaitForReceived(kPipe, 1, kLongWaitMs));
  EXPECT_EQ(server_.Received(kPipe)[0], PipeServer::Message(packet, packet + sizeof(packet)));
}

TEST_F(Win32PipeFileTest, WriteIntoAFullPipeIsPendingUntilTheServerReads) {
  std::vector<std::uint8_t> message(kLargeMessage, 0x5A);
  std::uint32_t count = 0;
  ASSERT_EQ(WriteFile(file_, message.data(), kLargeMessage, &count, &overlapped_),
            IoStart::kPending);
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/false));
  EXPECT_EQ(LastError(), kErrorIoIncomplete);
  server_.SetReading(kPipe, true);
  ASSERT_EQ(WaitFor(overlapped_.event, kLongWaitMs), WaitResult::kSignalled);
  ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/false));
  EXPECT_EQ(count, kLargeMessage);
  ASSERT_TRUE(server_.WaitForReceived(kPipe, 1, kLongWaitMs));
  EXPECT_EQ(server_.Received(kPipe)[0].size(), kLargeMessage);
}

// The timed write's path: wait, time out, cancel, wait for the cancellation;
// the file stays usable.
TEST_F(Win32PipeFileTest, CancelledWriteEndsAbortedAndTheFileStaysUsable) {
  std::vector<std::uint8_t> message(kLargeMessage, 0x5A);
  std::uint32_t count = 0;
  ASSERT_EQ(WriteFile(file_, message.data(), kLargeMessage, &count, &overlapped_),
            IoStart::kPending);
  EXPECT_EQ(WaitFor(overlapped_.event, 100), WaitResult::kTimeout);
  ASSERT_TRUE(CancelIo(file_));
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/true));
  EXPECT_EQ(LastError(), kErrorOperationAborted);

  server_.SetReading(kPipe, true);
  const std::uint8_t next[4] = {9, 8, 7, 6};
  IoStart start = WriteFile(file_, next, sizeof(next), &count, &overlapped_);
  ASSERT_NE(start, IoStart::kFailed);
  if (start == IoStart::kPending) {
    ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/true));
  }
  EXPECT_EQ(count, sizeof(next));
  ASSERT_TRUE(server_.WaitForReceived(kPipe, 1, kLongWaitMs));
  EXPECT_EQ(server_.Received(kPipe).back(), PipeServer::Message(next, next + sizeof(next)));
}

TEST_F(Win32PipeFileTest, ReadsOneMessageAtATime) {
  const std::uint8_t first[5] = {1, 2, 3, 4, 5};
  const std::uint8_t second[7] = {7, 7, 7, 7, 7, 7, 7};
  ASSERT_TRUE(server_.Send(kPipe, first, sizeof(first)));
  ASSERT_TRUE(server_.Send(kPipe, second, sizeof(second)));
  std::vector<std::uint8_t> message;
  ASSERT_TRUE(ReadMessage(message));
  EXPECT_EQ(message, std::vector<std::uint8_t>(first, first + sizeof(first)));
  ASSERT_TRUE(ReadMessage(message));
  EXPECT_EQ(message, std::vector<std::uint8_t>(second, second + sizeof(second)));
}

TEST_F(Win32PipeFileTest, PendingReadCompletesWithTheServersMessage) {
  std::uint8_t buffer[64];
  std::uint32_t count = 0;
  ASSERT_EQ(ReadFile(file_, buffer, sizeof(buffer), &count, &overlapped_), IoStart::kPending);
  const std::uint8_t reply[16] = {0xAA};
  ASSERT_TRUE(server_.Send(kPipe, reply, sizeof(reply)));
  ASSERT_EQ(WaitFor(overlapped_.event, kLongWaitMs), WaitResult::kSignalled);
  ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/false));
  EXPECT_EQ(count, sizeof(reply));
  EXPECT_EQ(buffer[0], 0xAA);
}

TEST_F(Win32PipeFileTest, CancelIoEndsAPendingReadAborted) {
  std::uint8_t buffer[64];
  std::uint32_t count = 0;
  ASSERT_EQ(ReadFile(file_, buffer, sizeof(buffer), &count, &overlapped_), IoStart::kPending);
  ASSERT_TRUE(CancelIo(file_));
  EXPECT_EQ(WaitFor(overlapped_.event, kLongWaitMs), WaitResult::kSignalled);
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/true));
  EXPECT_EQ(LastError(), kErrorOperationAborted);
}

// A close wakes the device threads that wait on their reads.
TEST_F(Win32PipeFileTest, CloseWakesAPendingReadOfAnotherThread) {
  std::uint8_t buffer[64];
  std::atomic<int> start{-1};
  std::atomic<bool> signalled{false};
  Handle started = NewEvent(/*manualReset=*/true);
  std::thread reader([&] {
    std::uint32_t count = 0;
    start = static_cast<int>(ReadFile(file_, buffer, sizeof(buffer), &count, &overlapped_));
    SetEvent(started);
    signalled = WaitFor(overlapped_.event, kLongWaitMs) == WaitResult::kSignalled;
  });
  ASSERT_EQ(WaitFor(started, kLongWaitMs), WaitResult::kSignalled);
  ASSERT_EQ(start, static_cast<int>(IoStart::kPending));
  EXPECT_TRUE(CloseHandle(file_));
  reader.join();
  EXPECT_TRUE(signalled);
  file_ = kInvalidHandle;
  CloseHandle(started);
}

TEST_F(Win32PipeFileTest, ReadAfterTheServerHasGoneFailsAtOnceWithBrokenPipe) {
  server_.Stop();
  std::uint8_t buffer[64];
  std::uint32_t count = 0;
  EXPECT_EQ(ReadFile(file_, buffer, sizeof(buffer), &count, &overlapped_), IoStart::kFailed);
  EXPECT_EQ(LastError(), kErrorBrokenPipe);
}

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
