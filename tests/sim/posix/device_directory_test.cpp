// SPDX-License-Identifier: MIT
// The virtual adapter over real device-directory sockets.
#include "sim/posix/device_directory.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "device_directory/adapter_claim.h"
#include "sim/simulator.h"
#include "sim/wire.h"
#include "tests/support/posix/program.h"

namespace korlin::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A host-side connection to one socket of an adapter.
class Pipe {
 public:
  explicit Pipe(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Pipe() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Open() const { return fd_ >= 0; }
  bool Write(const Bytes& b) {
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
  }
  // One message; nullopt on time-out; an empty vector when the adapter closed the connection.
  std::optional<Bytes> Read(int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Bytes b(2048);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
  }

 private:
  int fd_ = -1;
};

// A control connection with the claim request sent and its 12-byte answer
// read: a host's claim on the adapter, for as long as it is open.
struct Claim {
  explicit Claim(const std::string& dir, std::uint32_t code = device_directory::kClaimRequest)
      : control(dir + "/control") {
    Bytes request(4);
    PutLe32(request.data(), code);
    if (!control.Write(request)) return;
    const auto reply = control.Read();
    if (!reply || reply->size() != device_directory::kClaimAnswerSize) return;
    std::uint8_t words[device_directory::kClaimAnswerSize];
    std::copy(reply->begin(), reply->end(), words);
    answer = device_directory::DecodeClaimAnswer(words);
    answered = true;
  }
  bool Granted() const { return answered && answer.status == device_directory::kClaimGranted; }
  Pipe control;
  bool answered = false;
  device_directory::ClaimAnswer answer;
};

// A host as the library is one: the claim first, then the four pipes.
struct Host {
  explicit Host(const std::string& dir)
      : claim(dir),
        responses(dir + "/PIPE00"),
        commands(dir + "/PIPE01"),
        framesIn(dir + "/PIPE02"),
        framesOut(dir + "/PIPE03") {}
  std::optional<Bytes> Exchange(const Bytes& packet) {
    if (!commands.Write(packet)) return std::nullopt;
    return responses.Read();
  }
  Claim claim;
  Pipe responses, commands, framesIn, framesOut;
};

const Bytes kStart = {kCommandMarker, kStartChannel, 0x02, 0x00, 0x00};

Bytes Frame(std::uint32_t id) {
  Bytes f(19, 0);
  f[6] = 0x02;
  PutLe32(&f[7], id << 5);
  f[11] = 0xAB;
  f[12] = 0xCD;
  return f;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(DeviceDirectory, PublishesFiveSocketsAndCarriesEveryTransfer) {
  auto sim = Simulator::Private();
  ASSERT_TRUE(sim);
  Adapter* a = sim->AddAdapter();
  Adapter* b = sim->AddAdapter();
  ASSERT_TRUE(a && b);
  const std::string dir = sim->PathOf(*a);
  EXPECT_EQ(dir, sim->DeviceRoot() + "/sim00");
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* name : {"control", "PIPE00", "PIPE01", "PIPE02", "PIPE03"}) {
    ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  Pipe control(dir + "/control");
  ASSERT_TRUE(control.Write({0x04, 0x00, 0x22, 0x00}));
  EXPECT_EQ(control.Read(), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(a->ControlRequests(), 1u);

  sim->Join("can0", *a, 0);
  sim->Join("can0", *b, 0);
  Host hostA(dir), hostB(sim->PathOf(*b));
  const auto version = hostA.Exchange({kCommandMarker, kReadFirmwareVersion, 0x01, 0x00});
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, Bytes({kReplyMarker, kReadFirmwareVersion, 0x83, 0x00, 0x02, 0x01, 0, 0, 0, 0,
                             0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(hostA.Exchange(kStart));
  ASSERT_TRUE(hostB.Exchange(kStart));

  Bytes batch = Frame(0x123);
  const Bytes second = Frame(0x124);
  batch.insert(batch.end(), second.begin(), second.end());
  ASSERT_TRUE(hostA.framesOut.Write(batch));
  EXPECT_EQ(hostA.responses.Read(),
            Bytes({kAckMarker, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Bytes received;
  while (received.size() < 38) {
    const auto t = hostB.framesIn.Read();
    ASSERT_TRUE(t && !t->empty());
    received.insert(received.end(), t->begin(), t->end());
  }
  ASSERT_EQ(received.size(), 38u);
  EXPECT_EQ(Bytes(received.begin() + 4, received.begin() + 19),
            Bytes(batch.begin() + 4, batch.begin() + 19));

  // Every byte the host sent, message by message.
  const auto sent = a->Recorded();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].pipe, PipeRole::kCommands);
  EXPECT_EQ(sent[0].bytes, Bytes({kCommandMarker, kReadFirmwareVersion, 0x01, 0x00}));
  EXPECT_EQ(sent[2].pipe, PipeRole::kFramesOut);
  EXPECT_EQ(sent[2].bytes, batch);
}

TEST(DeviceDirectory, StalledPipeTakesNothingUntilTheStallEnds) {
  auto sim = Simulator::Private();
  Adapter* a = sim->AddAdapter();
  Host host(sim->PathOf(*a));
  a->SetStall(PipeRole::kCommands, true);
  ASSERT_TRUE(host.commands.Write(kStart));
  EXPECT_FALSE(host.responses.Read(200));
  EXPECT_TRUE(a->Recorded().empty());
  a->SetStall(PipeRole::kCommands, false);
  const auto reply = host.responses.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[1], kStartChannel);
}

TEST(DeviceDirectory, UnplugEndsEveryConnectionAndReplugPublishesAgain) {
  auto sim = Simulator::Private();
  Adapter* a = sim->AddAdapter();
  const std::string dir = sim->PathOf(*a);
  Host host(dir);
  ASSERT_TRUE(host.Exchange(kStart));
  a->Unplug();
  EXPECT_FALSE(Exists(dir));
  const auto end = host.responses.Read(1000);  // ends at once: the adapter closed it
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
  EXPECT_FALSE(Pipe(dir + "/PIPE01").Open());

  a->Replug();
  EXPECT_TRUE(Exists(dir + "/control"));
  Host again(dir);
  const auto reply = again.Exchange({kCommandMarker, kReadRegister, 0x03, 0x00, 0x00, 0x00});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[4], 0x01);  // powered up fresh: reset mode
}

// One host per adapter: a second connection to a pipe that a host holds is
// closed at once, on every pipe; the control socket takes any number.
TEST(DeviceDirectory, SecondHostOnAPipeIsClosedAtOnce) {
  auto sim = Simulator::Private();
  Adapter* a = sim->AddAdapter();
  const std::string dir = sim->PathOf(*a);
  Host first(dir);
  ASSERT_TRUE(sim->LinkOf(*a).WaitForHost(std::chrono::seconds(5)));
  for (const char* pipe : {"PIPE00", "PIPE01", "PIPE02", "PIPE03"}) {
    Pipe second(dir + "/" + pipe);
    ASSERT_TRUE(second.Open()) << pipe;  // the listener's backlog takes it
    const auto end = second.Read(2000);
    ASSERT_TRUE(end) << pipe << " of a second host stays open";
    EXPECT_TRUE(end->empty()) << pipe;
  }
  Pipe control1(dir + "/control"), control2(dir + "/control");
  ASSERT_TRUE(control1.Write({0x04, 0x00, 0x22, 0x00}) && control2.Write({0x04, 0x00, 0x22, 0x00}));
  EXPECT_EQ(control1.Read(), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(control2.Read(), Bytes({0, 0, 0, 0}));
  // The first host is served as before.
  ASSERT_TRUE(first.Exchange(kStart));
}

// A host that closes its pipes and connects again at once (a close and a
// reopen) gets them, although the adapter may not have seen the close yet.
TEST(DeviceDirectory, HostThatLeftCanComeBackAtOnce) {
  auto sim = Simulator::Private();
  Adapter* a = sim->AddAdapter();
  const std::string dir = sim->PathOf(*a);
  for (int round = 0; round < 20; ++round) {
    Host host(dir);
    const auto reply = host.Exchange(kStart);
    ASSERT_TRUE(reply) << "round " << round;
    ASSERT_FALSE(reply->empty()) << "round " << round;
  }
}

// A host that has closed its pipes (a close before a reopen) is not there
// any more, although the adapter may not have seen the close yet; its next
// connections are.
TEST(DeviceDirectory, WaitForHostCountsOnlyAHostThatIsStillThere) {
  auto sim = Simulator::Private();
  Adapter* a = sim->AddAdapter();
  const std::string dir = sim->PathOf(*a);
  PublishedLink& link = sim->LinkOf(*a);
  for (int round = 0; round < 20; ++round) {
    {
      Host host(dir);
      ASSERT_TRUE(link.WaitForHost(std::chrono::seconds(5))) << round;
    }
    EXPECT_FALSE(link.WaitForHost(std::chrono::milliseconds(0))) << "round " << round;
  }
  Host again(dir);
  EXPECT_TRUE(link.WaitForHost(std::chrono::seconds(5)));
}

// The claim: exclusive across every connection, the holder's pid and uid
// in every answer, a pipe admitted only from the holder's process while it
// holds it, the holder's pipes closed when it lets go, and a holder that
// lets go can claim again at once.
TEST(DeviceDirectory, ClaimAdmitsOnlyTheHoldersPipes) {
  auto sim = Simulator::Private();
  Adapter* a = sim->AddAdapter();
  const std::string dir = sim->PathOf(*a);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto uid = static_cast<std::uint32_t>(::geteuid());
  // No claim: a pipe connection is closed at once.
  Pipe early(dir + "/PIPE02");
  EXPECT_EQ(early.Read(), Bytes{});
  EXPECT_EQ(Claim(dir, device_directory::kQueryRequest).answer.status,
            device_directory::kClaimGranted);  // free

  auto holder = std::make_unique<Host>(dir);
  ASSERT_TRUE(holder->claim.Granted());
  EXPECT_EQ(holder->claim.answer.pid, pid);
  EXPECT_EQ(holder->claim.answer.uid, uid);
  // On the holder's own connection a claim is granted again, and a query
  // finds the adapter held.
  for (std::uint32_t code : {device_directory::kClaimRequest, device_directory::kQueryRequest}) {
    Bytes request(4);
    PutLe32(request.data(), code);
    ASSERT_TRUE(holder->claim.control.Write(request));
    const auto reply = holder->claim.control.Read();
    ASSERT_TRUE(reply && reply->size() == device_directory::kClaimAnswerSize);
    EXPECT_EQ(GetLe32(reply->data()), code == device_directory::kClaimRequest
                                          ? device_directory::kClaimGranted
                                          : device_directory::kClaimBusy)
        << std::hex << code;
    EXPECT_EQ(GetLe32(reply->data() + 4), pid);
  }
  for (std::uint32_t code : {device_directory::kClaimRequest, device_directory::kQueryRequest}) {
    const Claim other(dir, code);
    ASSERT_TRUE(other.answered);
    EXPECT_EQ(other.answer.status, device_directory::kClaimBusy);
    EXPECT_EQ(other.answer.pid, pid);
    EXPECT_EQ(other.answer.uid, uid);
  }
  // Another process's connection to a pipe is closed at once, and the
  // holder goes on getting its frames.
  test::Program squatter(test::ClaimProgram({"connect", dir + "/PIPE02"}));
  ASSERT_EQ(squatter.Receive(), 'y');
  const char closed = squatter.Receive();
  EXPECT_EQ(closed, 'c');
  ASSERT_TRUE(holder->Exchange(kStart));
  a->DeliverFrame(0, BusFrame{});
  const auto frame = holder->framesIn.Read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 19u);

  // Letting go of the claim closes the holder's pipes.
  holder->claim.control.Close();
  EXPECT_EQ(holder->responses.Read(), Bytes{});
  EXPECT_EQ(holder->framesIn.Read(), Bytes{});
  // Claimed again at once: the old claim's close need not have been seen.
  for (int round = 0; round < 20; ++round) {
    Host again(dir);
    ASSERT_TRUE(again.claim.Granted()) << round;
    ASSERT_TRUE(again.Exchange(kStart)) << round;
  }
}

TEST(DeviceDirectory, LiveAdapterDirectoryIsNotTakenOver) {
  auto sim = Simulator::Private();
  ASSERT_TRUE(sim->AddAdapter());
  Simulator other(DeviceDirectory::Open(sim->DeviceRoot()));
  std::string error;
  AdapterOptions same;
  same.name = "sim00";
  EXPECT_FALSE(other.AddAdapter(same, &error));
  EXPECT_NE(error.find("another process"), std::string::npos);
}

// Two simulators on one root stand for two processes, each with an adapter
// whose channel 0 is on the bus "shared".
struct TwoProcesses {
  TwoProcesses() : first(Simulator::Private()), second(DeviceDirectory::Open(first->DeviceRoot())) {
    AdapterOptions named;
    named.name = "sim10";
    a = first->AddAdapter();
    b = second.AddAdapter(named);
    if (!a || !b) return;
    first->Join("shared", *a, 0);
    second.Join("shared", *b, 0);
    hostA = std::make_unique<Host>(first->PathOf(*a));
    hostB = std::make_unique<Host>(second.PathOf(*b));
  }
  bool ok() const { return hostA && hostB; }

  std::unique_ptr<Simulator> first;
  Simulator second;
  Adapter* a = nullptr;
  Adapter* b = nullptr;
  std::unique_ptr<Host> hostA, hostB;
};

// Their buses meet through the datagram rendezvous, ACK included.
TEST(DeviceDirectory, BusesOfTheSameNameMeetAcrossSimulators) {
  TwoProcesses p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.hostA->Exchange(kStart));
  ASSERT_TRUE(p.hostB->Exchange(kStart));
  // Frames go out only once the other process's ACK is known; that takes a moment.
  std::optional<Bytes> got;
  for (int i = 0; i < 100 && !(got = p.hostB->framesIn.Read(20)); ++i) {
    ASSERT_TRUE(p.hostA->framesOut.Write(Frame(0x321)));
    ASSERT_TRUE(p.hostA->responses.Read());
  }
  ASSERT_TRUE(got);
  ASSERT_GE(got->size(), 19u);
  EXPECT_EQ(GetLe32(got->data() + 7) >> 5, 0x321u);
  EXPECT_EQ((*got)[11], 0xAB);
}

// A frame nobody acknowledges waits on the bus until a node in another
// process starts: that node receives it.
TEST(DeviceDirectory, ParkedFrameReachesANodeOfAnotherProcessThatStartsLater) {
  TwoProcesses p;
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p.hostA->Exchange(kStart));
  ASSERT_TRUE(p.hostA->framesOut.Write(Frame(0x321)));
  ASSERT_TRUE(p.hostA->responses.Read());  // taken: it waits now
  EXPECT_EQ(p.a->Register(0, kRegTxErrorCounter), 128);
  ASSERT_TRUE(p.hostB->Exchange(kStart));
  std::optional<Bytes> got;
  for (int i = 0; i < 100 && !got; ++i) got = p.hostB->framesIn.Read(50);
  ASSERT_TRUE(got);
  ASSERT_GE(got->size(), 19u);
  EXPECT_EQ(GetLe32(got->data() + 7) >> 5, 0x321u);
}

}  // namespace
}  // namespace korlin::sim
