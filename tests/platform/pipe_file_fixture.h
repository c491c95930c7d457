// SPDX-License-Identifier: MIT
// The fixture of the pipe-file tests: one pipe file opened overlapped as the
// library opens its pipe files, served by the binding's PipePeer.
#ifndef KORLIN_TESTS_PLATFORM_PIPE_FILE_FIXTURE_H_
#define KORLIN_TESTS_PLATFORM_PIPE_FILE_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dll/platform/platform.h"
#include "tests/platform/pipe_peer.h"

namespace korlin::platform {

// Bounds for waits that end early when all is well.
inline constexpr std::uint32_t kLongWaitMs = 10000;

// One pipe file opened overlapped as the library opens its pipe files, the
// peer's end of its connection, and an overlapped record with its
// manual-reset event.
class PipeFileTest : public ::testing::Test {
 protected:
  // A few unread ones fill the pipe on every binding.
  static constexpr std::uint32_t kLargeMessage = 4096;

  void SetUp() override {
    ASSERT_TRUE(peer_.Serving());
    file_ = OpenFile(peer_.Path().c_str(), /*overlapped=*/true);
    ASSERT_TRUE(IsValid(file_));
    ASSERT_TRUE(peer_.Accept());
    overlapped_.event = NewEvent(/*manualReset=*/true);
    ASSERT_TRUE(IsValid(overlapped_.event));
  }

  void TearDown() override {
    if (file_ != kInvalidHandle) CloseHandle(file_);
    CloseHandle(overlapped_.event);
  }

  void Close() {
    ASSERT_TRUE(CloseHandle(file_));
    closed_ = file_;
    file_ = kInvalidHandle;
  }

  bool Send(const char* text) { return peer_.Send(text, std::strlen(text)); }

  IoStart Read(std::uint32_t size = 16) {
    ResetEvent(overlapped_.event);
    return ReadFile(file_, buffer_, size, &count_, &overlapped_);
  }

  WaitResult EventState() { return WaitFor(overlapped_.event, 0); }

  // A read, at once or waited for: whether it moved a message (LastError()
  // tells why not).
  bool ReadToEnd(std::uint32_t* count) {
    const IoStart started = Read();
    if (started != IoStart::kPending) {
      *count = count_;
      return started == IoStart::kCompleted;
    }
    return GetOverlappedResult(file_, &overlapped_, count, /*wait=*/true);
  }

  // Writes large messages, the peer reading none, until one has to wait:
  // how many were written, the waiting one included.
  int FillUntilPending() {
    for (int written = 1; written <= 10000; ++written) {
      ResetEvent(overlapped_.event);
      const IoStart started =
          WriteFile(file_, largeMessage_.data(), kLargeMessage, &count_, &overlapped_);
      if (started == IoStart::kPending) return written;
      if (started == IoStart::kFailed) return 0;
    }
    return 0;
  }

  PipePeer peer_;
  Handle file_ = kInvalidHandle;
  Handle closed_ = kInvalidHandle;
  Overlapped overlapped_;
  unsigned char buffer_[64] = {};
  // The pending write's message: it is sent from here after FillUntilPending returns.
  const std::vector<std::uint8_t> largeMessage_ = std::vector<std::uint8_t>(kLargeMessage, 0x5A);
  std::uint32_t count_ = 0;
};

}  // namespace korlin::platform

#endif  // KORLIN_TESTS_PLATFORM_PIPE_FILE_FIXTURE_H_
