// The daemon's relay over a USB system of the test's making: what reaches
// the endpoints for each message, what reaches the host for each transfer,
// back-pressure, one host per pipe, removal and the published directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "device_directory/adapter_claim.h"
#include "device_directory/adapter_entries.h"
#include "tests/support/posix/forked_child.h"
#include "tests/usbd/fake_usb.h"
#include "tests/usbd/seqpacket_client.h"
#include "usbd/daemon.h"

namespace korlin::test {
namespace {

using usbd::TransferStatus;
namespace monitor = device_directory::monitor;
constexpr std::uint8_t kResponsesIn = 0x81, kCommandsOut = 0x01, kFramesIn = 0x82,
                       kFramesOut = 0x02;

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/korlin-usbd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    logStream = open_memstream(&logText, &logSize);
    log = std::make_unique<usbd::Log>(false, logStream);
    usbd::DaemonOptions options;
    options.devices = {{0x1234, 0x5678, 0}};
    options.root = root;
    daemon = std::make_unique<usbd::Daemon>(options, usb, *log);
    std::string error;
    ASSERT_TRUE(daemon->Start(&error)) << error;
  }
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
  ASSERT_EQ(recv(control, answer, sizeof answer, MSG_DONTWAIT), 4);
  EXPECT_EQ(std::vector<std::uint8_t>(answer, answer + 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(Usb().submitted.empty());
}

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
    for (std::size_t i = 0; i < c.size; ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(send(c.fd, message.data(), message.size(), 0), static_cast<ssize_t>(c.size));
    Turn();
    auto inFlight = Usb().InFlight(c.endpoint);
    ASSERT_EQ(inFlight.size(), 1u) << c.size;
    EXPECT_EQ(inFlight[0]->OutBytes(), message);
    EXPECT_EQ(inFlight[0]->zeroPacket, c.zeroPacket) << c.size;
    inFlight[0]->CompleteOut();
  }
}

TEST_F(Relay, HostWritesWaitWhileEveryOutTransferIsInFlight) {
  PlugAdapter();
  const int frames = Open("PIPE03");
  const std::uint8_t batch[19] = {};
  for (int i = 0; i < 6; ++i) ASSERT_EQ(send(frames, batch, sizeof batch, 0), 19);
  Turn();
  EXPECT_EQ(Usb().InFlight(kFramesOut).size(), 4u);  // two wait in the host's socket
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
  fds.clear();
  Turn();
  Usb().EndCancelled();
  Turn();
  EXPECT_TRUE(Usb().InFlight(kFramesIn).empty());
}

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
  fds.erase(fds.begin());
  const int third = Open("PIPE01");
  ASSERT_EQ(send(third, command, 4, MSG_NOSIGNAL), 4);
  Turn();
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
  ForkedChild squatter([&](ByteLink& link) {
    const int fd = ConnectSeqpacket(pipe);
    link.Send(fd >= 0 ? 'y' : 'n');
    std::uint8_t byte;
    link.Send(fd >= 0 && recv(fd, &byte, 1, 0) == 0 ? 'c' : 'o');
  });
  ASSERT_EQ(squatter.Receive(), 'y');
  char closed = 0;
  for (int i = 0; i < 200 && closed == 0; ++i) {
    Turn();
    closed = squatter.Receive(/*timeoutMs=*/10);
  }
  EXPECT_EQ(closed, 'c');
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
  EXPECT_EQ(Usb().InFlight(kResponsesIn).size(), 4u);  // submitted again at once
  Usb().InFlight(kResponsesIn)[0]->Complete(TransferStatus::kError);
  EXPECT_EQ(Usb().InFlight(kResponsesIn).size(), 3u);
  for (int i = 0; i < 50 && Usb().InFlight(kResponsesIn).size() < 4; ++i) daemon->RunOnce(10);
  EXPECT_EQ(Usb().InFlight(kResponsesIn).size(), 4u);
  EXPECT_NE(Log().find("PIPE00: endpoint 0x81 stalled, halt cleared"), std::string::npos);
  EXPECT_NE(Log().find("PIPE00: transfer failed: transfer error"), std::string::npos);
}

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
    EXPECT_GT(h.timeNs, 1600000000ull * 1000000000ull);
    EXPECT_EQ(buffer[16], 0x5A);
  }
  (void)in;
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

TEST_F(Relay, WrongDescriptorsAreNotPublishedAndTheLogSaysWhatTheDeviceHas) {
  usb.Plug(1, {3}, {{0x81, 2, 64}, {0x01, 2, 64}, {0x82, 2, 64}});
  EXPECT_FALSE(std::filesystem::exists(root + "/usb-1-3"));
  EXPECT_NE(Log().find("usb-1-3 (1234:5678 interface 0): not published: has 3 endpoints"),
            std::string::npos)
      << Log();
}

TEST_F(Relay, AStaleDirectoryOrLinkOfItsNameIsReplacedWithoutFollowingIt) {
  const std::string elsewhere = root + "-elsewhere";
  std::filesystem::create_directory(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, Dir());
  PlugAdapter();
  EXPECT_FALSE(std::filesystem::is_symlink(Dir()));
  EXPECT_TRUE(std::filesystem::exists(Dir() + "/control"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  std::filesystem::remove_all(elsewhere);

  usb.Unplug(*device);
  Turn();
  std::filesystem::create_directory(Dir());
  std::ofstream(Dir() + "/PIPE00") << "stale";
  PlugAdapter();
  EXPECT_TRUE(std::filesystem::is_socket(Dir() + "/PIPE00"));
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
    chmod(pattern, c.mode);
    usbd::DeviceRoot root;
    std::string error;
    EXPECT_EQ(root.Open(pattern, &error), c.accepted) << std::oct << c.mode << " " << error;
  }
  rmdir(pattern);
}

}  // namespace
}  // namespace korlin::test
