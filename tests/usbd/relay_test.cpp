// SPDX-License-Identifier: MIT
// The daemon's relay over a USB system of the test's making: what reaches
// the endpoints for each message, what reaches the host for each transfer,
// back-pressure, one host per pipe, removal and the published directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "device_directory/adapter_claim.h"
#include "device_directory/adapter_entries.h"
#include "tests/support/posix/program.h"
#include "tests/usbd/fake_usb.h"
#include "tests/usbd/seqpacket_client.h"
#include "usbd/daemon.h"

namespace korlin::test {
namespace {

using usbd::TransferStatus;
namespace monitor = device_directory::monitor;
// Drives the daemon in a single thread, with the test acting as both host and device. A typical
// test plugs an adapter, connects to its sockets, then alternates socket calls and transfer
// completions with Turn, since the daemon serves its sockets inside RunOnce. Completions are
// different: they reach the daemon within the test's own call to Complete, which is why some
// checks follow one with no turn between. Endpoint assignment and the permissions of the root are
// checked directly, without a running daemon. The constants are endpoint addresses named from the
// host's side.
constexpr std::uint8_t kResponsesIn = 0x81, kCommandsOut = 0x01, kFramesIn = 0x82,
                       kFramesOut = 0x02;

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korlin-usbd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    logStream = open_memstream(&logText, &logSize);
    log = std::make_unique<usbd::Log>(false, logStream, kLogWindow);
    StartDaemon();
  }
  void StartDaemon() {
    usbd::DaemonOptions options;
    options.devices = {{0x1234, 0x5678, 0}};
    options.root = root;
    daemon = std::make_unique<usbd::Daemon>(options, usb, *log);
    std::string error;
    ASSERT_TRUE(daemon->Start(&error)) << error;
  }
  // Lines of the log that hold `text`.
  int LinesWith(const std::string& text) {
    const std::string all = Log();
    int n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  static constexpr std::chrono::milliseconds kLogWindow{200};
  void TearDown() override {
    for (int fd : fds) close(fd);
    if (device && device->claimed) device->claimed->EndCancelled();
    daemon.reset();
    fclose(logStream);
    free(logText);
    std::filesystem::remove_all(root);
  }
  std::string Log() {
    fflush(logStream);
    return std::string(logText, logSize);
  }
  void Turn(int times = 3) {
    for (int i = 0; i < times; ++i) daemon->RunOnce(0);
  }
  void PlugAdapter() {
    device = usb.Plug(1, {1, 2});
    ASSERT_NE(device->claimed, nullptr) << Log();
  }
  std::string Dir() const { return root + "/usb-1-1.2"; }
  int Open(const char* pipe) {
    if (std::string(pipe).rfind("PIPE", 0) == 0 && claim < 0) claim = Claim();
    const int fd = ConnectSeqpacket(Dir() + "/" + pipe);
    if (fd >= 0) fds.push_back(fd);
    Turn();
    return fd;
  }
  // Sends `code` on a new control connection and reads the answer into
  // *answer; the connection (the claim's, when granted), or -1.
  int Ask(std::uint32_t code, device_directory::ClaimAnswer* answer) {
    const int fd = ConnectSeqpacket(Dir() + "/control");
    if (fd < 0) return -1;
    fds.push_back(fd);
    std::uint8_t request[4];
    for (int i = 0; i < 4; ++i) request[i] = static_cast<std::uint8_t>(code >> (8 * i));
    if (send(fd, request, sizeof request, MSG_NOSIGNAL) != 4) return -1;
    Turn();
    std::uint8_t bytes[device_directory::kClaimAnswerSize];
    if (recv(fd, bytes, sizeof bytes, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof bytes)) {
      return -1;
    }
    *answer = device_directory::DecodeClaimAnswer(bytes);
    return fd;
  }
  // The claim a host makes before it opens the pipes.
  int Claim() {
    device_directory::ClaimAnswer answer;
    const int fd = Ask(device_directory::kClaimRequest, &answer);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(answer.status, device_directory::kClaimGranted);
    return fd;
  }
  FakeInterface& Usb() { return *device->claimed; }
  // Turns the loop until `done` or 5 s have passed.
  template <typename Done>
  bool TurnUntil(const Done& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      if (done()) return true;  // asked once a turn: `done` may take what it waits for
      if (std::chrono::steady_clock::now() > end) return false;
      daemon->RunOnce(5);
    }
  }

  std::string root;
  FakeUsbSystem usb;
  std::FILE* logStream = nullptr;
  char* logText = nullptr;
  std::size_t logSize = 0;
  std::unique_ptr<usbd::Log> log;
  std::unique_ptr<usbd::Daemon> daemon;
  std::shared_ptr<FakeDevice> device;
  std::vector<int> fds;
  int claim = -1;
};

// lstat does not follow links, so a symlink in place of the directory or a socket would fail here.
// The mode mask 07777 covers the setuid, setgid and sticky bits as well.
TEST_F(Relay, PublishesTheDirectoryWithItsSocketsAndDriver) {
  PlugAdapter();
  struct stat st {};
  ASSERT_EQ(lstat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  for (const char* name : {"control", "PIPE00", "PIPE01", "PIPE02", "PIPE03", "monitor"}) {
    ASSERT_EQ(lstat((Dir() + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << name;
  }
  std::ifstream driver(Dir() + "/driver");
  std::string line;
  std::getline(driver, line);
  EXPECT_EQ(line, "korlin-usbd");
  EXPECT_NE(Log().find("usb-1-1.2 (1234:5678 interface 0): published at " + Dir()),
            std::string::npos);

  // The control request is answered 0, and changes nothing.
  const int control = Open("control");
  const std::uint8_t request[4] = {0x04, 0x00, 0x22, 0x00};
  ASSERT_EQ(send(control, request, 4, 0), 4);
  Turn();
  std::uint8_t answer[8];
  // Must not block: with one thread, a missing answer would hang the test instead of failing it.
  // The buffer is larger than 4 bytes so that an overlong answer shows.
  ASSERT_EQ(recv(control, answer, sizeof answer, MSG_DONTWAIT), 4);
  EXPECT_EQ(std::vector<std::uint8_t>(answer, answer + 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(Usb().submitted.empty());
}

// With 64-byte packets, 57 bytes end in a short packet that marks the end of the transfer by
// itself. 64 and 128 bytes fill their last packet, so a zero-length packet has to follow. A
// transfer of 0 bytes already is one and needs no second.
TEST_F(Relay, EachHostMessageIsOneOutTransferWithAZeroLengthPacketOnFullPackets) {
  PlugAdapter();
  const int commands = Open("PIPE01");
  const int frames = Open("PIPE03");
  const struct {
    int fd;
    std::uint8_t endpoint;
    std::size_t size;
    bool zeroPacket;
  } cases[] = {
      {commands, kCommandsOut, 16, false}, {frames, kFramesOut, 57, false},
      {frames, kFramesOut, 64, true},      {frames, kFramesOut, 128, true},
      {frames, kFramesOut, 0, false},  // an empty transfer, not a close
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> message(c.size);
    // A step of 7 gives up to 256 positions distinct values, so shifted or swapped bytes would be
    // noticed.
    for (std::size_t i = 0; i < c.size; ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(send(c.fd, message.data(), message.size(), 0), static_cast<ssize_t>(c.size));
    Turn();
    auto inFlight = Usb().InFlight(c.endpoint);
    ASSERT_EQ(inFlight.size(), 1u) << c.size;
    EXPECT_EQ(inFlight[0]->OutBytes(), message);
    EXPECT_EQ(inFlight[0]->zeroPacket, c.zeroPacket) << c.size;
    // Ends the transfer so that the next case on this endpoint again finds exactly one in flight.
    inFlight[0]->CompleteOut();
  }
}

// A host that writes and then closes at once: what it wrote goes out, an
// empty message (read just like the close) included.
TEST_F(Relay, WhatAHostWroteBeforeItClosedGoesOut) {
  PlugAdapter();
  const int commands = Open("PIPE01");
  const std::uint8_t command[16] = {0x12};
  ASSERT_EQ(send(commands, command, 0, 0), 0);
  ASSERT_EQ(send(commands, command, sizeof command, 0), 16);
  close(commands);
  fds.clear();
  Turn();
  const auto inFlight = Usb().InFlight(kCommandsOut);
  ASSERT_EQ(inFlight.size(), 2u);
  EXPECT_EQ(inFlight[0]->length, 0u);
  EXPECT_EQ(inFlight[1]->OutBytes(), std::vector<std::uint8_t>(command, command + 16));
  // The host is gone: another may come.
  for (FakeTransfer* t : inFlight) t->CompleteOut();
  const int next = Open("PIPE01");
  ASSERT_EQ(send(next, command, sizeof command, 0), 16);
  Turn();
  EXPECT_EQ(Usb().InFlight(kCommandsOut).size(), 1u);
}

TEST_F(Relay, HostWritesWaitWhileEveryOutTransferIsInFlight) {
  PlugAdapter();
  const int frames = Open("PIPE03");
  const std::uint8_t batch[19] = {};
  for (int i = 0; i < 6; ++i) ASSERT_EQ(send(frames, batch, sizeof batch, 0), 19);
  Turn();
  EXPECT_EQ(Usb().InFlight(kFramesOut).size(), 4u);  // two wait in the host's socket
  // InFlight is asked afresh for each line, so index 0 is the oldest one still waiting and two
  // different transfers end. That leaves room for the two waiting messages: 6 sent less 2
  // completed makes 4.
  Usb().InFlight(kFramesOut)[0]->CompleteOut();
  Usb().InFlight(kFramesOut)[0]->CompleteOut();
  Turn();
  EXPECT_EQ(Usb().InFlight(kFramesOut).size(), 4u);
}

TEST_F(Relay, InTransfersRunOnlyWhileAHostReadsAndEachBringsOneMessage) {
  PlugAdapter();
  EXPECT_TRUE(Usb().InFlight(kFramesIn).empty());
  const int frames = Open("PIPE02");
  auto inFlight = Usb().InFlight(kFramesIn);
  ASSERT_EQ(inFlight.size(), 4u);
  EXPECT_EQ(inFlight[0]->length, 1216u);
  // The pointers were taken before the first completion, so they keep naming the same transfers
  // even if an ended one is submitted again meanwhile.
  inFlight[0]->Complete(TransferStatus::kCompleted, {});  // zero bytes: no message
  inFlight[1]->Complete(TransferStatus::kCompleted, std::vector<std::uint8_t>(38, 0xAB));
  inFlight[2]->Complete(TransferStatus::kCompleted, std::vector<std::uint8_t>(19, 0xCD));
  Turn();
  std::uint8_t buffer[2000];
  EXPECT_EQ(recv(frames, buffer, sizeof buffer, MSG_DONTWAIT), 38);
  EXPECT_EQ(buffer[0], 0xAB);
  EXPECT_EQ(recv(frames, buffer, sizeof buffer, MSG_DONTWAIT), 19);
  EXPECT_EQ(recv(frames, buffer, sizeof buffer, MSG_DONTWAIT), -1);
  EXPECT_EQ(Usb().InFlight(kFramesIn).size(), 4u);  // each submitted again

  // The host leaves: the transfers are cancelled and not submitted again.
  close(frames);
  // Keeps TearDown from closing a descriptor number that is closed already and may have been
  // reused.
  fds.clear();
  Turn();
  Usb().EndCancelled();
  Turn();
  EXPECT_TRUE(Usb().InFlight(kFramesIn).empty());
}

// Each message carries its running number in its first bytes. The first loop completes transfers
// without reading until none is in flight; the second reads everything back and checks that no
// number is missing or out of order.
TEST_F(Relay, AHostThatStopsReadingHoldsTheAdapterBackAndLosesNothing) {
  PlugAdapter();
  const int frames = Open("PIPE02");
  int sendBuffer = 4096;  // a small socket, so it fills after a few messages
  setsockopt(frames, SOL_SOCKET, SO_RCVBUF, &sendBuffer, sizeof sendBuffer);
  std::uint32_t sent = 0;
  for (int round = 0; round < 200; ++round) {
    auto inFlight = Usb().InFlight(kFramesIn);
    if (inFlight.empty()) break;
    for (FakeTransfer* t : inFlight) {
      std::vector<std::uint8_t> bytes(1216);
      std::memcpy(bytes.data(), &sent, sizeof sent);
      ++sent;
      t->Complete(TransferStatus::kCompleted, bytes);
    }
    Turn();
  }
  // Every transfer is held: none in flight, the daemon keeps at most four.
  EXPECT_TRUE(Usb().InFlight(kFramesIn).empty());
  EXPECT_LT(sent, 200u);
  std::uint8_t buffer[2000];
  for (std::uint32_t expected = 0; expected < sent; ++expected) {
    ssize_t n;
    // Reading makes room in the socket, but a held message moves into it only during a turn. The
    // limit of 50 tries turns a lost message into a failure instead of an endless loop.
    for (int tries = 0; (n = recv(frames, buffer, sizeof buffer, MSG_DONTWAIT)) < 0 && tries < 50;
         ++tries) {
      Turn();
    }
    ASSERT_EQ(n, 1216) << expected;
    std::uint32_t number;
    std::memcpy(&number, buffer, sizeof number);
    ASSERT_EQ(number, expected);
  }
  Turn();
  EXPECT_EQ(Usb().InFlight(kFramesIn).size(), 4u);
}

// A failed transfer waits for its retry; a halt's clear meanwhile brings
// every idle transfer back, that one too, and its next message may then
// wait for the host when the retry comes. The retry leaves it alone: had it
// been submitted again, that message would have been overwritten and the
// next one delivered twice.
TEST_F(Relay, ARetryLeavesAMessageThatWaitsForTheHostAsItIs) {
  PlugAdapter();
  const int frames = Open("PIPE02");
  int small = 4096;
  setsockopt(frames, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::uint32_t numbered = 0;
  auto bring = [&](FakeTransfer* t) {
    std::vector<std::uint8_t> bytes(1216);
    std::memcpy(bytes.data(), &numbered, sizeof numbered);
    ++numbered;
    t->Complete(TransferStatus::kCompleted, bytes);
  };
  FakeTransfer* retried = Usb().InFlight(kFramesIn).at(0);
  retried->Complete(TransferStatus::kError);
  Usb().InFlight(kFramesIn).at(0)->Complete(TransferStatus::kStall);
  Usb().EndHaltClears();
  ASSERT_TRUE(retried->InFlight());  // before its retry is due
  // The others fill the host's socket until a message waits; then the
  // retried transfer's message waits behind it.
  bool waiting = false;
  for (int i = 0; i < 1000 && !waiting; ++i) {
    for (FakeTransfer* t : Usb().InFlight(kFramesIn)) {
      if (t == retried || waiting) continue;
      bring(t);
      waiting = !t->InFlight();
    }
  }
  ASSERT_TRUE(waiting);
  bring(retried);
  ASSERT_FALSE(retried->InFlight());
  const auto due = std::chrono::steady_clock::now() + 3 * usbd::RelayLimits{}.retryDelay;
  ASSERT_TRUE(TurnUntil([&] { return std::chrono::steady_clock::now() > due; }));
  if (retried->InFlight()) bring(retried);
  std::uint8_t buffer[2000];
  for (std::uint32_t expected = 0; expected < numbered; ++expected) {
    ssize_t n;
    for (int tries = 0; (n = recv(frames, buffer, sizeof buffer, MSG_DONTWAIT)) < 0 && tries < 50;
         ++tries) {
      Turn();
    }
    ASSERT_EQ(n, 1216) << expected;
    std::uint32_t number;
    std::memcpy(&number, buffer, sizeof number);
    ASSERT_EQ(number, expected);
  }
  EXPECT_EQ(recv(frames, buffer, sizeof buffer, MSG_DONTWAIT), -1);
}

// The refusal shows as end of file and not as a failed connect, because the kernel completes the
// connection before the daemon sees it.
TEST_F(Relay, ASecondHostOnAPipeIsClosedAtOnce) {
  PlugAdapter();
  const int first = Open("PIPE01");
  const int second = Open("PIPE01");
  ASSERT_GE(second, 0);
  std::uint8_t byte;
  EXPECT_EQ(recv(second, &byte, 1, 0), 0);  // closed by the daemon
  EXPECT_NE(Log().find("PIPE01: second host refused"), std::string::npos);
  // The first host is still served, and after it leaves another may come.
  const std::uint8_t command[4] = {0x12, 0x13, 0x00, 0x00};
  ASSERT_EQ(send(first, command, 4, 0), 4);
  Turn();
  EXPECT_EQ(Usb().InFlight(kCommandsOut).size(), 1u);
  close(first);
  // The first host's descriptor was opened first, so it is at the front of fds.
  fds.erase(fds.begin());
  const int third = Open("PIPE01");
  // If the daemon had refused this host, a plain send would raise SIGPIPE and end the whole test
  // program; with the flag it returns -1 and the assertion reports it.
  ASSERT_EQ(send(third, command, 4, MSG_NOSIGNAL), 4);
  Turn();
  // One transfer is the first host's command, never completed here, and the other is the third
  // host's.
  EXPECT_EQ(Usb().InFlight(kCommandsOut).size(), 2u);
}

// The claim: exclusive across connections, the holder's pid and uid in
// every answer, pipes only from the holder's process (another process's
// connection to a pipe gets nothing), the holder's pipes closed when its
// claim ends, and a claim made again at once after a close.
TEST_F(Relay, TheClaimAdmitsOnlyItsHoldersPipes) {
  PlugAdapter();
  device_directory::ClaimAnswer answer;
  ASSERT_GE(Ask(device_directory::kQueryRequest, &answer), 0);
  EXPECT_EQ(answer.status, device_directory::kClaimGranted);  // free
  const int early = Open("PIPE02");                           // claims first
  const auto pid = static_cast<std::uint32_t>(getpid());
  for (std::uint32_t code : {device_directory::kClaimRequest, device_directory::kQueryRequest}) {
    ASSERT_GE(Ask(code, &answer), 0);
    EXPECT_EQ(answer.status, device_directory::kClaimBusy);
    EXPECT_EQ(answer.pid, pid);
    EXPECT_EQ(answer.uid, static_cast<std::uint32_t>(geteuid()));
  }
  const std::string pipe = Dir() + "/PIPE00";
  Program squatter(ClaimProgram({"connect", pipe}));
  ASSERT_EQ(squatter.Receive(), 'y');
  char closed = 0;
  for (int i = 0; i < 200 && closed == 0; ++i) {
    Turn();
    closed = squatter.Receive(/*timeoutMs=*/10);
  }
  EXPECT_EQ(closed, 'c');
  EXPECT_EQ(squatter.Wait(), 0);
  EXPECT_NE(Log().find("PIPE00: refused (only the process that holds the claim)"),
            std::string::npos);
  EXPECT_EQ(Usb().InFlight(kFramesIn).size(), 4u);  // the holder's PIPE02 is served

  // The claim ends: its pipes go with it; claimed again, they come back.
  close(claim);
  ssize_t ended = -1;
  for (int i = 0; i < 200 && ended != 0; ++i) {
    Turn();
    std::uint8_t byte;
    ended = recv(early, &byte, 1, MSG_DONTWAIT);
  }
  EXPECT_EQ(ended, 0);
  claim = Claim();
  Open("PIPE02");
  Turn();
  EXPECT_EQ(Usb().InFlight(kFramesIn).size(), 4u);
}

// A held claim's connection does not count against the limit of control
// connections: the others may still ask as many at once as before.
TEST_F(Relay, AHeldClaimLeavesRoomForOtherRequests) {
  PlugAdapter();
  claim = Claim();
  std::vector<int> others;
  for (int i = 0; i < 8; ++i) {
    device_directory::ClaimAnswer answer;
    others.push_back(Ask(device_directory::kQueryRequest, &answer));
    ASSERT_GE(others.back(), 0) << i;
    EXPECT_EQ(answer.status, device_directory::kClaimBusy);
  }
  device_directory::ClaimAnswer answer;
  EXPECT_LT(Ask(device_directory::kQueryRequest, &answer), 0);  // the ninth is refused
  EXPECT_NE(Log().find("control connection refused: too many open at once"), std::string::npos);
}

// The blocking recv relies on the turns before it: the daemon must have closed the connection by
// then.
TEST_F(Relay, RemovalClosesEveryConnectionAndRemovesTheDirectory) {
  PlugAdapter();
  const int frames = Open("PIPE02");
  usb.Unplug(*device);
  Turn();
  std::uint8_t buffer[64];
  EXPECT_EQ(recv(frames, buffer, sizeof buffer, 0), 0);  // at once, not after a wait
  EXPECT_FALSE(std::filesystem::exists(Dir()));
  EXPECT_NE(Log().find("usb-1-1.2: removed"), std::string::npos);
  EXPECT_EQ(daemon->PublishedCount(), 0u);
}

// No removal is announced here: one transfer's kNoDevice status has to be enough. Usb() is used
// again right after that completion, so the interface must still be held then and may go only
// later.
TEST_F(Relay, ATransferThatFindsNoDeviceWithdrawsTheAdapter) {
  PlugAdapter();
  const int frames = Open("PIPE02");
  Usb().InFlight(kFramesIn)[0]->Complete(TransferStatus::kNoDevice);
  Usb().EndCancelled();
  Turn();
  std::uint8_t buffer[64];
  EXPECT_EQ(recv(frames, buffer, sizeof buffer, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(Dir()));
}

TEST_F(Relay, AStalledEndpointIsClearedAndAFailedTransferRetried) {
  PlugAdapter();
  Open("PIPE00");
  Usb().InFlight(kResponsesIn)[0]->Complete(TransferStatus::kStall);
  EXPECT_EQ(Usb().cleared, (std::vector<std::uint8_t>{kResponsesIn}));
  EXPECT_EQ(Usb().InFlight(kResponsesIn).size(), 3u);  // the stalled one waits for the clear
  Usb().EndHaltClears();
  EXPECT_EQ(Usb().InFlight(kResponsesIn).size(), 4u);  // submitted again at once
  Usb().InFlight(kResponsesIn)[0]->Complete(TransferStatus::kError);
  EXPECT_EQ(Usb().InFlight(kResponsesIn).size(), 3u);
  for (int i = 0; i < 50 && Usb().InFlight(kResponsesIn).size() < 4; ++i) daemon->RunOnce(10);
  EXPECT_EQ(Usb().InFlight(kResponsesIn).size(), 4u);
  EXPECT_NE(Log().find("PIPE00: endpoint 0x81 stalled; clearing the halt"), std::string::npos);
  EXPECT_NE(Log().find("PIPE00: transfer failed: transfer error"), std::string::npos);
}

// The clear is a request like any transfer: while it is under way (a device
// may take the kernel's 5 s), the loop serves everything else.
TEST_F(Relay, AHaltClearUnderWayHoldsUpNothingElse) {
  PlugAdapter();
  const auto other = usb.Plug(1, {3});
  Open("PIPE02");
  const int control = ConnectSeqpacket(root + "/usb-1-3/control");
  ASSERT_GE(control, 0);
  fds.push_back(control);
  Usb().InFlight(kFramesIn)[0]->Complete(TransferStatus::kStall);
  ASSERT_NE(Usb().HaltClear(kFramesIn), nullptr);
  const std::uint8_t request[4] = {0x04, 0x00, 0x22, 0x00};
  ASSERT_EQ(send(control, request, 4, 0), 4);
  std::uint8_t answer[4];
  EXPECT_TRUE(TurnUntil([&] { return recv(control, answer, 4, MSG_DONTWAIT) == 4; })) << Log();
  // The clear never ends: the adapter is withdrawn at once all the same, and
  // released once the request is cancelled (the fake's kernel ends it).
  usb.Unplug(*device);
  Turn();
  EXPECT_FALSE(std::filesystem::exists(Dir()));
  EXPECT_EQ(device->claimed, nullptr);
}

TEST_F(Relay, AnEndpointThatKeepsStallingBacksOffAndTheAdapterIsWithdrawnWithOneLine) {
  PlugAdapter();
  Open("PIPE02");
  std::vector<std::chrono::steady_clock::time_point> clears;
  auto stallEverything = [&] {
    for (FakeTransfer* t : Usb().InFlight(kFramesIn)) t->Complete(TransferStatus::kStall);
    if (FakeTransfer* clear = Usb().HaltClear(kFramesIn)) {
      clears.push_back(std::chrono::steady_clock::now());
      clear->Complete(TransferStatus::kCompleted);
    }
  };
  ASSERT_TRUE(TurnUntil([&] {
    if (device->claimed) stallEverything();
    return !std::filesystem::exists(Dir());
  })) << Log();
  ASSERT_EQ(clears.size(), 8u);
  // Each retry after the second waits about twice as long as the one before.
  EXPECT_GE(clears[7] - clears[6], std::chrono::milliseconds(300));
  EXPECT_EQ(LinesWith("removed (endpoint 0x82 of PIPE02 stalled 8 times in a row)"), 1) << Log();
}

TEST_F(Relay, ATransferThatGoesThroughEndsTheRunOfStalls) {
  PlugAdapter();
  Open("PIPE02");
  for (int round = 0; round < 20; ++round) {
    Usb().InFlight(kFramesIn).at(0)->Complete(TransferStatus::kStall);
    Usb().EndHaltClears();
    ASSERT_TRUE(TurnUntil([&] { return Usb().InFlight(kFramesIn).size() == 4; })) << round;
    Usb().InFlight(kFramesIn)[0]->Complete(TransferStatus::kCompleted, {});
  }
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/control"));
}

// The OUT transfer is never completed, yet its record arrives, so the monitor's copy does not wait
// for the device. Records are read in the order of the traffic, OUT before IN.
TEST_F(Relay, TheMonitorSeesFrameTransfersBothWays) {
  PlugAdapter();
  const int monitor = Open("monitor");
  const int in = Open("PIPE02");
  const int out = Open("PIPE03");
  std::vector<std::uint8_t> frame(19, 0x5A);
  ASSERT_EQ(send(out, frame.data(), frame.size(), 0), 19);
  Turn();
  Usb().InFlight(kFramesIn)[0]->Complete(TransferStatus::kCompleted, frame);
  Turn();
  std::uint8_t buffer[2000];
  for (std::uint8_t pipe : {monitor::kFramesOut, monitor::kFramesIn}) {
    const ssize_t n = recv(monitor, buffer, sizeof buffer, MSG_DONTWAIT);
    ASSERT_EQ(n, 16 + 19);
    monitor::Header h;
    ASSERT_TRUE(monitor::DecodeHeader(buffer, n, &h));
    EXPECT_EQ(h.pipe, pipe);
    EXPECT_EQ(h.lost, 0u);
    // 1.6 billion seconds after the Unix epoch lies in 2020, so a clock counting from boot would
    // fail this check.
    EXPECT_GT(h.timeNs, 1600000000ull * 1000000000ull);
    EXPECT_EQ(buffer[16], 0x5A);
  }
  (void)in;
}

// An observer that leaves in the turn in which a frame goes out is closed
// while its own hang-up still waits in that turn's events: the events of a
// socket closed earlier in a turn are not handled as if it were still open
// (here they counted the observer as gone twice, and the one left saw nothing).
TEST_F(Relay, AnObserverThatLeavesAsAFrameGoesOutCostsTheOthersNothing) {
  PlugAdapter();
  const int leaving = Open("monitor");
  const int staying = Open("monitor");
  const int out = Open("PIPE03");
  const std::vector<std::uint8_t> frame(19, 0x5A);
  ASSERT_EQ(send(out, frame.data(), frame.size(), 0), 19);
  close(leaving);  // after the frame: its hang-up comes later in the turn's events
  fds.erase(fds.begin());
  daemon->RunOnce(0);
  Usb().InFlight(kFramesOut).at(0)->CompleteOut();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send(out, frame.data(), frame.size(), 0), 19);
    Turn();
    Usb().InFlight(kFramesOut).at(0)->CompleteOut();
  }
  std::uint8_t buffer[64];
  int records = 0;
  while (recv(staying, buffer, sizeof buffer, MSG_DONTWAIT) == 16 + 19) ++records;
  EXPECT_EQ(records, 4);
}

TEST(Relay_AssignPipes, RefusesInterfacesThatLackTheFourBulkEndpoints) {
  using usbd::Endpoint;
  const struct {
    std::vector<Endpoint> endpoints;
    std::vector<std::uint8_t> order;
    const char* has;  // empty: accepted
  } cases[] = {
      {AdapterEndpoints(), {}, ""},
      {{{0x81, 2, 64}, {0x01, 2, 64}, {0x82, 2, 64}},
       {},
       "has 3 endpoints: 0x81 bulk IN, 0x01 bulk OUT, 0x82 bulk IN"},
      {{{0x01, 2, 64}, {0x81, 2, 64}, {0x82, 2, 64}, {0x02, 2, 64}},
       {},
       "has 4 endpoints: 0x01 bulk OUT"},
      {{{0x81, 3, 64}, {0x01, 2, 64}, {0x82, 2, 64}, {0x02, 2, 64}}, {}, "0x81 interrupt IN"},
      {{{0x02, 2, 64}, {0x82, 2, 64}, {0x01, 2, 64}, {0x81, 2, 64}}, {0x81, 0x01, 0x82, 0x02}, ""},
      {AdapterEndpoints(), {0x81, 0x01, 0x83, 0x02}, "at the endpoints named"},
      // Two pipes never share an endpoint.
      {{{0x81, 2, 64}, {0x01, 2, 64}, {0x81, 2, 64}, {0x02, 2, 64}},
       {},
       "endpoint 0x81 is listed twice"},
      {{{0x81, 2, 64}, {0x01, 2, 64}, {0x82, 2, 64}, {0x02, 2, 64}, {0x01, 2, 64}},
       {},
       "endpoint 0x01 is listed twice"},
      {AdapterEndpoints(), {0x81, 0x01, 0x81, 0x01}, "endpoint 0x81 is named for two pipes"},
  };
  for (const auto& c : cases) {
    std::array<Endpoint, usbd::kPipeCount> pipes;
    std::string error;
    const bool accepted = usbd::AssignPipes(c.endpoints, c.order, &pipes, &error);
    EXPECT_EQ(accepted, std::string(c.has).empty()) << error;
    if (!accepted) {
      EXPECT_NE(error.find(c.has), std::string::npos) << error;
    }
    if (accepted) {
      EXPECT_EQ(pipes[2].address, 0x82);
    }
  }
}

// The fixture's device stays unset, so TearDown has no interface to look at.
TEST_F(Relay, WrongDescriptorsAreNotPublishedAndTheLogSaysWhatTheDeviceHas) {
  usb.Plug(1, {3}, {{0x81, 2, 64}, {0x01, 2, 64}, {0x82, 2, 64}});
  EXPECT_FALSE(std::filesystem::exists(root + "/usb-1-3"));
  EXPECT_NE(Log().find("usb-1-3 (1234:5678 interface 0): not published: has 3 endpoints"),
            std::string::npos)
      << Log();
}

TEST_F(Relay, AStaleDirectoryOrLinkOfItsNameIsReplacedWithoutFollowingIt) {
  // Lies beside the root, not in it, so the fixture's cleanup would miss it and the test removes
  // it itself.
  const std::string elsewhere = root + "-elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, Dir());
  PlugAdapter();
  EXPECT_FALSE(std::filesystem::is_symlink(Dir()));
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/control"));
  // Still empty, so no socket was created through the link.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  std::filesystem::remove_all(elsewhere);

  usb.Unplug(*device);
  Turn();
  std::filesystem::create_directory(Dir());
  // A leftover regular file under a socket's name would make bind fail, so the old contents have
  // to go before the new sockets are made.
  std::ofstream(Dir() + "/PIPE00") << "stale";
  PlugAdapter();
  EXPECT_TRUE(std::filesystem::is_socket(Dir() + "/PIPE00"));
}

// Its owner could replace what the daemon publishes there.
TEST(Relay_DeviceRoot, RefusesARootOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the root away";
  char pattern[] = "/tmp/korlin-usbd-root-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  ASSERT_EQ(chown(pattern, 12345, 12345), 0);
  chmod(pattern, 0755);
  usbd::DeviceRoot root;
  std::string error;
  EXPECT_FALSE(root.Open(pattern, &error));
  EXPECT_NE(error.find("belongs to user 12345, neither this daemon's user nor root: refused"),
            std::string::npos)
      << error;
  rmdir(pattern);
}

// The library ignores the adapters of a root that others could change.
TEST(Relay_DeviceRoot, RefusesARootOthersMayWriteUnlessStickyAndOurs) {
  char pattern[] = "/tmp/korlin-usbd-root-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const struct {
    mode_t mode;
    bool accepted;
  } cases[] = {{0755, true}, {0775, false}, {0777, false}, {01775, true}, {01777, true}};
  for (const auto& c : cases) {
    // Set with chmod, which the umask does not affect, so each case gets exactly its mode.
    chmod(pattern, c.mode);
    usbd::DeviceRoot root;
    std::string error;
    EXPECT_EQ(root.Open(pattern, &error), c.accepted) << std::oct << c.mode << " " << error;
  }
  rmdir(pattern);
}

}  // namespace
}  // namespace korlin::test

namespace korlin::test {
namespace {

// A flood of connections beyond the slots: the daemon says so a few times,
// then how many it held back once the window has passed.
TEST_F(Relay, RefusalsAreRateLimitedAndCounted) {
  PlugAdapter();
  for (int i = 0; i < 8; ++i) Open("control");
  for (int i = 0; i < 200; ++i) {
    const int fd = ConnectSeqpacket(Dir() + "/control");
    ASSERT_GE(fd, 0);
    daemon->RunOnce(0);
    close(fd);
  }
  // Every refusal is either a line or in a count, and the counts are few.
  ASSERT_TRUE(TurnUntil([&] { return LinesWith("suppressed in 200 ms") > 0; })) << Log();
  daemon.reset();  // says the counts still open
  std::istringstream lines(Log());
  int written = 0, counted = 0;
  for (std::string line; std::getline(lines, line);) {
    const std::string refused = "usb-1-1.2: control connection refused: too many open at once";
    if (line == "korlin-usbd: " + refused) ++written;
    int n = 0;
    if (std::sscanf(line.c_str(), "korlin-usbd: %d more line", &n) == 1 &&
        line.find(refused) != std::string::npos) {
      counted += n;
    }
  }
  EXPECT_EQ(written + counted, 200) << Log();
  EXPECT_LT(written, 40) << Log();
}

// Each connection gets a few messages' work per turn; the loop goes round.
TEST_F(Relay, AFloodOnOneConnectionDoesNotHoldUpAnother) {
  PlugAdapter();
  const int flood = Open("control");
  const int quiet = Open("control");
  const std::uint8_t request[4] = {0x04, 0x00, 0x22, 0x00};
  int sent = 0;
  while (sent < 200 && send(flood, request, 4, MSG_DONTWAIT) == 4) ++sent;
  ASSERT_EQ(send(quiet, request, 4, 0), 4);
  daemon->RunOnce(0);
  std::uint8_t answer[4];
  EXPECT_EQ(recv(quiet, answer, 4, MSG_DONTWAIT), 4);
  int answered = 0;
  while (recv(flood, answer, 4, MSG_DONTWAIT) == 4) ++answered;
  EXPECT_GT(answered, 0);
  EXPECT_LE(answered, 16);
  EXPECT_TRUE(TurnUntil([&] {
    while (recv(flood, answer, 4, MSG_DONTWAIT) == 4) ++answered;
    return answered == sent;
  }));
}

// Connections that would leave the daemon short of descriptors are refused
// (one line), and what it already serves goes on.
TEST_F(Relay, ClientsAreRefusedBeforeTheDaemonRunsOutOfDescriptors) {
  PlugAdapter();
  const int control = Open("control");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  // The test's own ends count too: every connection here takes two.
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 40);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> clients;
  for (int i = 0; i < 1000; ++i) {
    const int fd = ConnectSeqpacket(Dir() + "/control");
    if (fd < 0) break;
    clients.push_back(fd);
    daemon->RunOnce(0);
    if (fd + 4 >= static_cast<int>(low.rlim_cur)) break;  // the daemon's accept still has room
  }
  const std::uint8_t request[4] = {0x04, 0x00, 0x22, 0x00};
  ASSERT_EQ(send(control, request, 4, 0), 4);
  Turn();
  std::uint8_t answer[4];
  EXPECT_EQ(recv(control, answer, 4, MSG_DONTWAIT), 4);
  for (int fd : clients) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_GE(LinesWith("connection refused: the daemon is near its limit of open descriptors"), 1)
      << Log();
  EXPECT_LE(LinesWith("connection refused: the daemon is near its limit of open descriptors"),
            usbd::Log::kBurst);
  EXPECT_EQ(LinesWith("accept on"), 0) << Log();
}

// A directory of an earlier run that nobody serves would keep its device
// index; one that is served, or another driver's, stays.
TEST_F(Relay, DirectoriesAnEarlierRunLeftAreRemovedAtStart) {
  auto make = [&](const std::string& name, const char* driver, bool served) {
    const std::string dir = root + "/" + name;
    std::filesystem::create_directory(dir);
    std::ofstream(dir + "/driver") << driver << "\n";
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/control", dir.c_str());
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    listen(fd, 4);
    if (served) {
      fds.push_back(fd);
    } else {
      close(fd);  // the socket file stays, nobody answers
    }
  };
  make("usb-1-4", "korlin-usbd", false);
  make("usb-1-5", "korlin-usbd", true);
  make("sim-a", "korlin-sim", false);
  daemon.reset();
  StartDaemon();
  EXPECT_FALSE(std::filesystem::exists(root + "/usb-1-4"));
  EXPECT_TRUE(std::filesystem::exists(root + "/usb-1-5/control"));
  EXPECT_TRUE(std::filesystem::exists(root + "/sim-a/control"));
  EXPECT_EQ(LinesWith(root + "/usb-1-4: removed (left by an earlier run, served by nobody)"), 1)
      << Log();
}

// In a root that others may write (sticky, and the daemon's), any user's
// directory may hold a FIFO named `driver`, whose open would wait for a
// writer for ever: the start reads only a regular file, and only in a
// directory of its own user.
TEST_F(Relay, TheStartWaitsOnNoFileAnotherUserLeftInTheRoot) {
  std::vector<std::string> fifos;
  for (const char* name : {"usb-1-6", "usb-1-7"}) {
    const std::string dir = root + "/" + name;
    std::filesystem::create_directory(dir);
    fifos.push_back(dir + "/driver");
    ASSERT_EQ(mkfifo(fifos.back().c_str(), 0666), 0);
  }
  // One is another user's where the test may give it away.
  if (geteuid() == 0) {
    ASSERT_EQ(chown((root + "/usb-1-6").c_str(), 12345, 12345), 0);
  }
  daemon.reset();
  auto started = std::async(std::launch::async, [&] { StartDaemon(); });
  const bool waited = started.wait_for(std::chrono::seconds(2)) != std::future_status::ready;
  // A writer's open lets an open that waits go on.
  while (started.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    for (const std::string& fifo : fifos) {
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
    }
  }
  EXPECT_FALSE(waited);
  EXPECT_TRUE(std::filesystem::exists(root + "/usb-1-6/driver"));
}

TEST(Relay_Log, ControlBytesAreEscapedSoNothingCutsTheLine) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&text, &size);
  usbd::Log log(false, stream);
  const char raw[] = "usbd.conf:1: \"ab\0cd\nef\"";
  log.Line(std::string(raw, sizeof raw - 1));
  std::fclose(stream);
  EXPECT_EQ(std::string(text, size), "korlin-usbd: usbd.conf:1: \"ab\\x00cd\\x0aef\"\n");
  std::free(text);
}

}  // namespace
}  // namespace korlin::test
