// SPDX-License-Identifier: MIT
// What the POSIX binding's files do beyond the contract every binding shares
// (pipe_file_test.cpp), over real SEQPACKET connections to a test device
// directory: a longer message's rest dropped, empty messages, descriptors
// held through a close, records refused, control requests and opening.
#include "dll/platform/posix/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dll/platform/platform.h"
#include "dll/platform/posix/last_error.h"
#include "tests/platform/pipe_file_fixture.h"
#include "tests/platform/posix/socket_peer.h"

namespace korlin::platform {
namespace {

using testing::Fd;
using testing::Listener;
using testing::ReceiveMessage;
using testing::SendMessage;
using testing::TempDir;

// The shared fixture, for what only this binding does with pipe files.
class PipeTest : public PipeFileTest {};

// A message longer than the buffer fills it and ends the read with
// kErrorMoreData, the rest of it dropped; the next read takes the next one.
TEST_F(PipeTest, OneMessageIsOneTransferAndALongerOneIsReported) {
  const std::string longer(32, 'x');
  ASSERT_TRUE(peer_.Send(longer.data(), longer.size()));
  ASSERT_TRUE(peer_.Send("next", 4));
  ASSERT_EQ(Read(16), IoStart::kFailed);
  EXPECT_EQ(LastError(), kErrorMoreData);
  EXPECT_EQ(count_, 16u);
  EXPECT_EQ(EventState(), WaitResult::kSignalled);
  std::uint32_t count = 0;
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/false));
  EXPECT_EQ(LastError(), kErrorMoreData);
  EXPECT_EQ(count, 16u);
  ASSERT_EQ(Read(16), IoStart::kCompleted);
  EXPECT_EQ(count_, 4u);
  EXPECT_EQ(std::memcmp(buffer_, "next", 4), 0);

  ASSERT_EQ(Read(16), IoStart::kPending);
  ASSERT_TRUE(peer_.Send(longer.data(), longer.size()));
  EXPECT_FALSE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/true));
  EXPECT_EQ(LastError(), kErrorMoreData);
  EXPECT_EQ(count, 16u);
}

// A message of no bytes is a transfer of no bytes, at once or pending; the
// connection stays, and only the peer's close ends it.
TEST_F(PipeTest, EmptyMessageIsAnEmptyTransfer) {
  ASSERT_TRUE(peer_.Send("", 0));
  count_ = 99;
  ASSERT_EQ(Read(), IoStart::kCompleted);
  EXPECT_EQ(count_, 0u);

  ASSERT_EQ(Read(), IoStart::kPending);
  ASSERT_TRUE(peer_.Send("", 0));
  std::uint32_t count = 99;
  EXPECT_TRUE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/true));
  EXPECT_EQ(count, 0u);

  ASSERT_TRUE(peer_.Send("ok", 2));
  EXPECT_EQ(ReadToEnd(&count), true);
  EXPECT_EQ(count, 2u);
  peer_.Close();
  EXPECT_EQ(ReadToEnd(&count), false);
  EXPECT_EQ(LastError(), kErrorBrokenPipe);
}

// A call that looked the file up keeps its descriptor open through a close
// in another thread, so the number cannot be handed to a new file meanwhile.
TEST_F(PipeTest, DescriptorOutlivesTheHandleWhileACallHoldsIt) {
  posix::Ref<posix::File> held = posix::Acquire<posix::File>(file_);
  ASSERT_TRUE(held);
  const int fd = held->fd();
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  Close();
  EXPECT_FALSE(posix::Acquire<posix::File>(closed_));
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  EXPECT_TRUE(peer_.WaitForFileClosed(/*timeoutMs=*/5000));  // shut down already
  held = {};
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(PipeTest, TransfersRefuseRecordsTheyCannotUse) {
  std::uint32_t count = 0;
  EXPECT_EQ(ReadFile(file_, buffer_, 16, &count, nullptr), IoStart::kFailed);
  Overlapped withoutEvent;
  EXPECT_EQ(ReadFile(file_, buffer_, 16, &count, &withoutEvent), IoStart::kFailed);
  EXPECT_FALSE(GetOverlappedResult(file_, &withoutEvent, &count, /*wait=*/true));  // never started
  ASSERT_EQ(Read(), IoStart::kPending);
  EXPECT_EQ(Read(), IoStart::kFailed);  // still in use by the pending read
  EXPECT_EQ(LastError(), posix::kErrorInvalidParameter);
  EXPECT_FALSE(DeviceIoControl(file_, 0x220004));  // an overlapped file takes no requests
  EXPECT_EQ(ReadFile(overlapped_.event, buffer_, 16, &count, &overlapped_), IoStart::kFailed);
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  // The pending read is untouched by all of this.
  ASSERT_TRUE(peer_.Send("still", 5));
  EXPECT_TRUE(GetOverlappedResult(file_, &overlapped_, &count, /*wait=*/true));
  EXPECT_EQ(count, 5u);
}

// ---------------------------------------------------------------- control

struct ControlCase {
  const char* name;
  int answer;  // the 32-bit answer, or -1: the driver closes without one,
               // -2: the driver keeps silent
  bool success;
};

class ControlTest : public ::testing::TestWithParam<ControlCase> {
 protected:
  TempDir dir_;
  std::string interface_ = dir_.Make("adapter");
  Listener control_{interface_ + "/control"};
};

TEST_P(ControlTest, RequestSendsTheCodeAndSucceedsOnAZeroAnswer) {
  ASSERT_TRUE(control_.valid());
  unsigned char request[8] = {};
  ssize_t requestSize = -1;
  std::thread driver([&] {
    Fd connection = control_.Accept();
    requestSize = ReceiveMessage(connection.get(), request, sizeof request);
    if (GetParam().answer >= 0) {
      const auto answer = static_cast<std::uint32_t>(GetParam().answer);
      const unsigned char bytes[4] = {static_cast<unsigned char>(answer), 0, 0, 0};
      SendMessage(connection.get(), bytes, sizeof bytes);
    }
    if (GetParam().answer == -2) ReceiveMessage(connection.get(), request, sizeof request);
  });
  const Handle control = OpenFile(interface_.c_str(), /*overlapped=*/false);
  ASSERT_TRUE(IsValid(control));
  EXPECT_EQ(DeviceIoControl(control, 0x220004), GetParam().success);
  CloseHandle(control);
  driver.join();
  ASSERT_EQ(requestSize, 4);
  const unsigned char code[4] = {0x04, 0x00, 0x22, 0x00};
  EXPECT_EQ(std::memcmp(request, code, 4), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, ControlTest,
                         ::testing::Values(ControlCase{"Zero", 0, true},
                                           ControlCase{"NonZero", 1, false},
                                           ControlCase{"Closed", -1, false},
                                           ControlCase{"Silent", -2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- opening

TEST(OpenFileTest, OpensOnlyWhatADriverServes) {
  TempDir dir;
  Listener stale(dir.path() + "/stale");
  ASSERT_TRUE(stale.valid());
  stale.CloseLeavingFile();
  ::mkdir((dir.path() + "/no-control").c_str(), 0700);
  for (const std::string& path : {dir.path() + "/missing", dir.path() + "/stale",
                                  dir.path() + "/no-control", std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(OpenFile(path.c_str(), /*overlapped=*/true), kInvalidHandle);
    EXPECT_EQ(LastError(), posix::kErrorFileNotFound);
  }
  EXPECT_EQ(OpenFile(nullptr, /*overlapped=*/true), kInvalidHandle);
}

// A symbolic link is never followed to a socket, neither as the pipe file
// nor as an interface path's `control`: it is refused as a socket nobody
// trusted could have placed.
TEST(OpenFileTest, RefusesSymbolicLinksToSockets) {
  TempDir dir;
  Listener target(dir.path() + "/target");
  ASSERT_TRUE(target.valid());
  ASSERT_EQ(::symlink(target.path().c_str(), (dir.path() + "/PIPE00").c_str()), 0);
  const std::string adapter = dir.Make("adapter");
  ASSERT_EQ(::symlink(target.path().c_str(), (adapter + "/control").c_str()), 0);
  for (const std::string& path : {dir.path() + "/PIPE00", adapter}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(OpenFile(path.c_str(), /*overlapped=*/false), kInvalidHandle);
    EXPECT_EQ(LastError(), posix::kErrorAccessDenied);
  }
  EXPECT_FALSE(target.Accept(/*timeoutMs=*/0).valid());
}

// A driver that no longer accepts: its backlog is full, and a connect is
// busy at once rather than waiting for room.
TEST(OpenFileTest, FullBacklogIsBusy) {
  TempDir dir;
  Listener hung(dir.path() + "/PIPE00");
  ASSERT_TRUE(hung.valid());
  std::vector<Handle> queued;
  Handle file;
  while (IsValid(file = OpenFile(hung.path().c_str(), /*overlapped=*/true))) {
    queued.push_back(file);
    ASSERT_LT(queued.size(), 1000u);
  }
  EXPECT_EQ(LastError(), posix::kErrorPipeBusy);
  for (Handle h : queued) CloseHandle(h);
}

// A socket path fits sockaddr_un with its terminating NUL (107 bytes);
// a longer one must fail rather than reach a socket named by a cut path.
TEST(OpenFileTest, SocketPathMustFitTheSocketAddress) {
  TempDir dir;
  const std::size_t limit = sizeof(sockaddr_un::sun_path);
  for (const std::size_t length : {limit - 1, limit}) {
    SCOPED_TRACE(length);
    const std::size_t name = length - dir.path().size() - 1;
    ASSERT_LT(name, 256u);
    const std::string path = dir.path() + "/" + std::string(name, 'p');
    Listener listener(path);
    ASSERT_TRUE(listener.valid());
    const Handle file = OpenFile(path.c_str(), /*overlapped=*/true);
    EXPECT_EQ(IsValid(file), length < limit);
    if (IsValid(file)) CloseHandle(file);
    EXPECT_EQ(listener.Accept(/*timeoutMs=*/0).valid(), length < limit);
  }
}

}  // namespace
}  // namespace korlin::platform
