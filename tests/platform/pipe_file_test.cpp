// SPDX-License-Identifier: MIT
// The pipe-file contract every binding shares: overlapped reads and writes
// of whole messages, pending transfers and their waiters, cancellation, the
// file's close and the driver's, run against each binding (natively, and
// under Wine for Windows) with a per-binding peer that serves the pipe
// (pipe_peer.h).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dll/transport/overlapped_transfer.h"
#include "tests/platform/pipe_file_fixture.h"

namespace korlin::platform {
namespace {

// ---------------------------------------------------------------- reads

TEST_F(PipeFileTest, ReadTakesAWaitingMessageAtOnce) {
  ASSERT_TRUE(Send("abc"));
  ASSERT_EQ(Read(), IoStart::kCompleted);
  EXPECT_EQ(count_, 3u);
  EXPECT_EQ(std::memcmp(buffer_, "abc", 3), 0);
  EXPECT_EQ(EventState(), WaitResult::kSignalled);
  std::uint32_t count = 0;
  EXPECT_TRUE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/false));
  EXPECT_EQ(count, 3u);
}

TEST_F(PipeFileTest, ReadsOneMessageAtATime) {
  ASSERT_TRUE(Send("12345"));
  ASSERT_TRUE(Send("7777777"));
  std::uint32_t count = 0;
  ASSERT_TRUE(ReadToEnd(&count));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_), count), "12345");
  ASSERT_TRUE(ReadToEnd(&count));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_), count), "7777777");
}

enum class Waiting { kWaitForEvent, kGetResultWaiting, kGetResultOnceArrived };

class PendingReadTest : public PipeFileTest, public ::testing::WithParamInterface<Waiting> {};

// However its owner looks for the outcome, a pending read takes the message
// that arrives later, and nothing but the owner's own look moves it.
TEST_P(PendingReadTest, EndsWithTheMessageThatArrivesLater) {
  ASSERT_EQ(Read(), IoStart::kPending);
  EXPECT_EQ(LastError(), kErrorIoPending);
  std::uint32_t count = 0;
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/false));
  EXPECT_EQ(LastError(), kErrorIoIncomplete);
  EXPECT_EQ(EventState(), WaitResult::kTimeout);

  std::thread sender;
  if (GetParam() == Waiting::kGetResultOnceArrived) {
    ASSERT_TRUE(Send("late"));
  } else {
    sender = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Send("late");
    });
  }
  if (GetParam() == Waiting::kWaitForEvent) {
    EXPECT_EQ(WaitFor(overlapped_.event, kLongWaitMs), WaitResult::kSignalled);
  }
  EXPECT_TRUE(GetOverlappedResult(file_, &overlapped_, &count,
                                  /*wait=*/GetParam() == Waiting::kGetResultWaiting));
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(std::memcmp(buffer_, "late", 4), 0);
  EXPECT_EQ(EventState(), WaitResult::kSignalled);
  if (sender.joinable()) sender.join();
}

INSTANTIATE_TEST_SUITE_P(Waiting, PendingReadTest,
                         ::testing::Values(Waiting::kWaitForEvent, Waiting::kGetResultWaiting,
                                           Waiting::kGetResultOnceArrived),
                         [](const auto& info) {
                           switch (info.param) {
                             case Waiting::kWaitForEvent:
                               return "WaitForEvent";
                             case Waiting::kGetResultWaiting:
                               return "GetResultWaiting";
                             default:
                               return "GetResultOnceArrived";
                           }
                         });

class WakeTest : public PipeFileTest, public ::testing::WithParamInterface<bool> {};

// Two threads wait on the event of a pending read. A message ends the read
// and releases both; SetEvent from a third thread (a close waking a device
// thread) releases both while the read stays pending.
TEST_P(WakeTest, EveryWaiterOfAPendingReadIsReleased) {
  const bool byMessage = GetParam();
  ASSERT_EQ(Read(), IoStart::kPending);
  std::atomic<int> released{0};
  const auto wait = [&] {
    if (WaitFor(overlapped_.event, kLongWaitMs) == WaitResult::kSignalled) ++released;
  };
  std::thread first(wait);
  std::thread second(wait);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (byMessage) {
    ASSERT_TRUE(Send("wake"));
  } else {
    std::thread([this] { SetEvent(overlapped_.event); }).join();
  }
  first.join();
  second.join();
  EXPECT_EQ(released.load(), 2);
  std::uint32_t count = 0;
  EXPECT_EQ(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/false), byMessage);
  if (!byMessage) {
    EXPECT_EQ(LastError(), kErrorIoIncomplete);
    ASSERT_TRUE(CancelIo(file_));
    GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/true);
  }
}

INSTANTIATE_TEST_SUITE_P(By, WakeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Message" : "SetEvent"; });

// ---------------------------------------------------------------- writes

TEST_F(PipeFileTest, WriteThatFitsCompletesAtOnce) {
  const std::uint8_t packet[16] = {0x01, 0x02, 0x03};
  std::uint32_t count = 0;
  ASSERT_EQ(WriteFile(file_, packet, sizeof(packet), &count, &overlapped_), IoStart::kCompleted);
  EXPECT_EQ(count, sizeof(packet));
  peer_.SetReading(true);
  ASSERT_TRUE(peer_.WaitForReceived(1, kLongWaitMs));
  EXPECT_EQ(peer_.Received()[0], PipePeer::Message(packet, packet + sizeof(packet)));
}

TEST_F(PipeFileTest, PendingWriteEndsWhenThePeerTakesMessages) {
  const int written = FillUntilPending();
  ASSERT_GT(written, 0);
  std::uint32_t count = 0;
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/false));
  EXPECT_EQ(LastError(), kErrorIoIncomplete);
  peer_.SetReading(true);
  ASSERT_EQ(WaitFor(overlapped_.event, kLongWaitMs), WaitResult::kSignalled);
  ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/false));
  EXPECT_EQ(count, kLargeMessage);
  ASSERT_TRUE(peer_.WaitForReceived(static_cast<std::size_t>(written), kLongWaitMs));
  EXPECT_EQ(peer_.Received().back().size(), kLargeMessage);
}

// The timed write's path: wait, time out, cancel, wait for the cancellation;
// the file stays usable.
TEST_F(PipeFileTest, CancelledWriteEndsAbortedAndTheFileStaysUsable) {
  const int written = FillUntilPending();
  ASSERT_GT(written, 0);
  std::uint32_t count = 0;
  EXPECT_EQ(WaitFor(overlapped_.event, 100), WaitResult::kTimeout);
  ASSERT_TRUE(CancelIo(file_));
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/true));
  EXPECT_EQ(LastError(), kErrorOperationAborted);

  peer_.SetReading(true);
  const std::uint8_t next[4] = {9, 8, 7, 6};
  ResetEvent(overlapped_.event);
  const IoStart start = WriteFile(file_, next, sizeof(next), &count, &overlapped_);
  ASSERT_NE(start, IoStart::kFailed);
  if (start == IoStart::kPending) {
    ASSERT_TRUE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/true));
  }
  EXPECT_EQ(count, sizeof(next));
  // The messages written before the cancelled one, then this one.
  ASSERT_TRUE(peer_.WaitForReceived(static_cast<std::size_t>(written), kLongWaitMs));
  EXPECT_EQ(peer_.Received().back(), PipePeer::Message(next, next + sizeof(next)));
}

// ---------------------------------------------------------------- cancel, close

TEST_F(PipeFileTest, CancelIoEndsOnlyTheCallingThreadsTransfers) {
  ASSERT_EQ(Read(), IoStart::kPending);
  std::thread other([this] { EXPECT_TRUE(CancelIo(file_)); });
  other.join();
  std::uint32_t count = 0;
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/false));
  EXPECT_EQ(LastError(), kErrorIoIncomplete);

  ASSERT_TRUE(CancelIo(file_));
  EXPECT_EQ(WaitFor(overlapped_.event, kLongWaitMs), WaitResult::kSignalled);
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/true));
  EXPECT_EQ(LastError(), kErrorOperationAborted);
  // The file stays usable.
  ASSERT_TRUE(Send("ok"));
  EXPECT_TRUE(ReadToEnd(&count));
  EXPECT_EQ(count, 2u);
}

class CloseTest : public PipeFileTest, public ::testing::WithParamInterface<bool> {};

// Closing the file ends its pending read with an error (the binding's own
// code) and signals the event, whether or not a thread is waiting on it; the
// peer sees the close.
TEST_P(CloseTest, EndsThePendingReadAndWakesItsWaiter) {
  const bool waiterParked = GetParam();
  ASSERT_EQ(Read(), IoStart::kPending);
  std::atomic<WaitResult> waited{WaitResult::kFailed};
  std::thread waiter;
  if (waiterParked) {
    waiter = std::thread([&] { waited = WaitFor(overlapped_.event, kLongWaitMs); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Close();
  if (waiterParked) {
    waiter.join();
    EXPECT_EQ(waited.load(), WaitResult::kSignalled);
  }
  EXPECT_EQ(WaitFor(overlapped_.event, kLongWaitMs), WaitResult::kSignalled);
  std::uint32_t count = 0;
  EXPECT_FALSE(GetOverlappedResult(closed_, &overlapped_, &count, /*wait=*/false));
  EXPECT_EQ(LastError(), ErrorOfReadEndedByClose());
  EXPECT_TRUE(peer_.WaitForFileClosed(kLongWaitMs));
  EXPECT_EQ(ReadFile(closed_, buffer_, 16, &count_, &overlapped_), IoStart::kFailed);
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

INSTANTIATE_TEST_SUITE_P(Waiter, CloseTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "ThreadWaiting" : "NobodyWaiting";
});

// A close wakes the device threads that wait on their own reads.
TEST_F(PipeFileTest, CloseWakesAPendingReadOfAnotherThread) {
  std::atomic<int> start{-1};
  std::atomic<bool> signalled{false};
  Handle started = NewEvent(/*manualReset=*/true);
  std::thread reader([&] {
    std::uint32_t count = 0;
    start = static_cast<int>(ReadFile(file_, buffer_, sizeof(buffer_), &count, &overlapped_));
    SetEvent(started);
    signalled = WaitFor(overlapped_.event, kLongWaitMs) == WaitResult::kSignalled;
  });
  ASSERT_EQ(WaitFor(started, kLongWaitMs), WaitResult::kSignalled);
  EXPECT_EQ(start, static_cast<int>(IoStart::kPending));
  Close();
  reader.join();
  EXPECT_TRUE(signalled);
  CloseHandle(started);
}

enum class PeerClose { kBeforeRead, kWhileReadPending, kBeforeWrite };

class PeerClosedTest : public PipeFileTest, public ::testing::WithParamInterface<PeerClose> {};

// An unplugged adapter: its driver closes the connection. A read fails with
// kErrorBrokenPipe; a write fails too, with the binding's own code.
TEST_P(PeerClosedTest, TransferFailsWithBrokenPipe) {
  if (GetParam() == PeerClose::kWhileReadPending) {
    ASSERT_EQ(Read(), IoStart::kPending);
    peer_.Close();
    EXPECT_EQ(WaitFor(overlapped_.event, kLongWaitMs), WaitResult::kSignalled);
    std::uint32_t count = 0;
    EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/false));
  } else {
    peer_.Close();
    ResetEvent(overlapped_.event);
    if (GetParam() == PeerClose::kBeforeWrite) {
      EXPECT_EQ(WriteFile(file_, "x", 1, &count_, &overlapped_), IoStart::kFailed);
      EXPECT_EQ(LastError(), ErrorOfWriteAfterDriverClose());  // and no SIGPIPE ends the test
      return;
    }
    EXPECT_EQ(Read(), IoStart::kFailed);
  }
  EXPECT_EQ(LastError(), kErrorBrokenPipe);
}

INSTANTIATE_TEST_SUITE_P(When, PeerClosedTest,
                         ::testing::Values(PeerClose::kBeforeRead, PeerClose::kWhileReadPending,
                                           PeerClose::kBeforeWrite),
                         [](const auto& info) {
                           switch (info.param) {
                             case PeerClose::kBeforeRead:
                               return "BeforeRead";
                             case PeerClose::kWhileReadPending:
                               return "WhileReadPending";
                             default:
                               return "BeforeWrite";
                           }
                         });

// ---------------------------------------------------------------- reader threads

// A device thread's read: it waits for its message as long as it takes, and
// another thread stops it by clearing the flag and calling StopReading.
class ReadUntilStoppedTest : public PipeFileTest {
 protected:
  TransferResult ReadInThread(std::uint32_t size = 16) {
    return ReadUntilStopped(file_, buffer_, size, overlapped_, keepWaiting_);
  }

  void Stop() {
    keepWaiting_.store(0);
    ASSERT_TRUE(StopReading(file_, &overlapped_));
  }

  std::atomic<std::uint32_t> keepWaiting_{1};
};

TEST_F(ReadUntilStoppedTest, TakesTheMessageThatArrivesLater) {
  std::thread sender([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Send("late");
  });
  const TransferResult read = ReadInThread();
  sender.join();
  EXPECT_EQ(read.end, TransferEnd::kMoved);
  ASSERT_EQ(read.count, 4u);
  EXPECT_EQ(std::memcmp(buffer_, "late", 4), 0);
}

TEST_F(ReadUntilStoppedTest, LongerMessageFillsTheBuffer) {
  ASSERT_TRUE(Send("0123456789abcdefXYZ"));
  const TransferResult read = ReadInThread(16);
  EXPECT_EQ(read.end, TransferEnd::kTruncated);
  EXPECT_EQ(read.count, 16u);
  EXPECT_EQ(std::memcmp(buffer_, "0123456789abcdef", 16), 0);
}

class StopTest : public ReadUntilStoppedTest, public ::testing::WithParamInterface<bool> {};

// However the stop and the read meet, the read ends without a message.
TEST_P(StopTest, EndsTheReadWithoutAMessage) {
  const bool beforeTheRead = GetParam();
  std::thread stopper;
  if (beforeTheRead) {
    Stop();
  } else {
    stopper = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      Stop();
    });
  }
  const TransferResult read = ReadInThread();
  if (stopper.joinable()) stopper.join();
  EXPECT_EQ(read.end, TransferEnd::kAbandoned);
  EXPECT_EQ(read.count, 0u);
}

INSTANTIATE_TEST_SUITE_P(When, StopTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "BeforeTheRead" : "WhileItWaits";
});

// An unplugged adapter: the read ends, and the next one fails at once.
TEST_F(ReadUntilStoppedTest, PeerCloseEndsTheReadAndTheNextFailsAtOnce) {
  std::thread closer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    peer_.Close();
  });
  const TransferResult read = ReadInThread();
  closer.join();
  EXPECT_NE(read.end, TransferEnd::kMoved);
  EXPECT_EQ(ReadInThread().end, TransferEnd::kNotStarted);
  EXPECT_EQ(LastError(), kErrorBrokenPipe);
}

}  // namespace
}  // namespace korlin::platform
