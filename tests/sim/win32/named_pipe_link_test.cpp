// SPDX-License-Identifier: MIT
// The virtual adapter over Windows named pipes, under Wine: a host opens the
// pipes through the interface path, as the library does.
#include "sim/win32/named_pipe_link.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <optional>
#include <vector>

#include "sim/device_model.h"
#include "sim/virtual_bus.h"
#include "sim/win32/device_interface.h"

namespace korlin::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kStart = {0x12, 0x0E, 0x02, 0x00, 0x00};

// A host's end of one pipe: overlapped, message mode.
class HostPipe {
 public:
  explicit HostPipe(const std::string& path) {
    handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, /*share=*/0,
                          /*security=*/nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                          /*templateFile=*/nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) return;
    DWORD mode = PIPE_READMODE_MESSAGE;
    SetNamedPipeHandleState(handle_, &mode, nullptr, nullptr);
    event_ = CreateEventA(nullptr, /*manualReset=*/TRUE, /*initialState=*/FALSE, nullptr);
  }
  ~HostPipe() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CancelIo(handle_);
      CloseHandle(handle_);
    }
    if (event_ != nullptr) CloseHandle(event_);
  }
  HostPipe(const HostPipe&) = delete;
  HostPipe& operator=(const HostPipe&) = delete;

  bool Open() const { return handle_ != INVALID_HANDLE_VALUE; }

  bool Write(const Bytes& bytes) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_;
    DWORD moved = 0;
    if (!WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
      return false;
    }
    return GetOverlappedResult(handle_, &overlapped, &moved, /*wait=*/TRUE) &&
           moved == bytes.size();
  }

  // One message; nullopt on time-out; an empty vector when the pipe broke.
  std::optional<Bytes> Read(DWORD timeoutMs = 5000) {
    Bytes buffer(4096);
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_;
    DWORD moved = 0;
    if (!ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr,
                  &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING) return Bytes{};
      if (WaitForSingleObject(event_, timeoutMs) != WAIT_OBJECT_0) {
        CancelIo(handle_);
        GetOverlappedResult(handle_, &overlapped, &moved, /*wait=*/TRUE);
        return std::nullopt;
      }
    }
    if (!GetOverlappedResult(handle_, &overlapped, &moved, /*wait=*/FALSE)) return Bytes{};
    buffer.resize(moved);
    return buffer;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
};

struct Host {
  explicit Host(const std::string& path)
      : responses(path + "\\PIPE00"),
        commands(path + "\\PIPE01"),
        framesIn(path + "\\PIPE02"),
        framesOut(path + "\\PIPE03") {}
  bool Open() const {
    return responses.Open() && commands.Open() && framesIn.Open() && framesOut.Open();
  }
  std::optional<Bytes> Exchange(const Bytes& packet) {
    if (!commands.Write(packet)) return std::nullopt;
    return responses.Read();
  }
  HostPipe responses, commands, framesIn, framesOut;
};

// One adapter published over named pipes. The link's threads call the model
// and the model's threads the link: the link stops serving, then the model
// goes, then the link.
struct Published {
  Published()
      : adapter(std::make_unique<Adapter>()),
        link(UniqueName("link"), UniqueName("sim"), *adapter) {
    adapter->Attach(&link);
  }
  ~Published() {
    link.Unplug();
    adapter.reset();
  }
  bool Publish() {
    std::string error;
    bool published = link.Publish(&error);
    EXPECT_TRUE(published) << error;
    return published;
  }
  std::unique_ptr<Adapter> adapter;
  NamedPipeHostLink link;
};

TEST(NamedPipeLink, CommandsAndControlRequestsAreAnsweredThroughTheInterfacePath) {
  Published a;
  EXPECT_EQ(HostPipe(a.link.Path()).Open(), false);  // not published yet
  ASSERT_TRUE(a.Publish());
  Host host(a.link.Path());
  ASSERT_TRUE(host.Open());
  ASSERT_TRUE(a.link.WaitForHost(std::chrono::seconds(10)));
  const auto reply = host.Exchange(kStart);
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 3u);
  EXPECT_EQ((*reply)[0], 0x12);
  EXPECT_EQ((*reply)[1], 0x0E);
  EXPECT_TRUE((*reply)[2] & 0x80);  // success
  EXPECT_EQ(a.adapter->Recorded(PipeRole::kCommands).size(), 1u);

  HostPipe control(a.link.Path());
  ASSERT_TRUE(control.Open());
  ASSERT_TRUE(control.Write({0x04, 0x00, 0x22, 0x00}));
  const auto answer = control.Read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Bytes({0, 0, 0, 0}));
  EXPECT_EQ(a.adapter->ControlRequests(), 1u);
}

TEST(NamedPipeLink, FramesGoOutOnOneAdaptersPipeAndArriveOnTheOthers) {
  Published a, b;
  VirtualBus bus("named-pipe-bus");
  a.adapter->JoinBus(0, &bus);
  b.adapter->JoinBus(0, &bus);
  ASSERT_TRUE(a.Publish() && b.Publish());
  Host hostA(a.link.Path()), hostB(b.link.Path());
  ASSERT_TRUE(hostA.Open() && hostB.Open());
  ASSERT_TRUE(a.link.WaitForHost(std::chrono::seconds(10)));
  ASSERT_TRUE(b.link.WaitForHost(std::chrono::seconds(10)));
  ASSERT_TRUE(hostA.Exchange(kStart));
  ASSERT_TRUE(hostB.Exchange(kStart));

  Bytes frame(19, 0);
  frame[6] = 0x02;  // two data bytes
  PutLe32(&frame[7], 0x123u << 5);
  frame[11] = 0xAB;
  frame[12] = 0xCD;
  ASSERT_TRUE(hostA.framesOut.Write(frame));
  const auto ack = hostA.responses.Read();
  ASSERT_TRUE(ack && !ack->empty());
  EXPECT_EQ((*ack)[0], 0x13);
  const auto received = hostB.framesIn.Read();
  ASSERT_TRUE(received);
  ASSERT_EQ(received->size(), 19u);
  EXPECT_EQ(Bytes(received->begin() + 4, received->end()), Bytes(frame.begin() + 4, frame.end()));
  a.adapter->JoinBus(0, nullptr);
  b.adapter->JoinBus(0, nullptr);
}

TEST(NamedPipeLink, StalledPipeTakesNothingUntilTheStallEnds) {
  Published a;
  ASSERT_TRUE(a.Publish());
  Host host(a.link.Path());
  ASSERT_TRUE(host.Open());
  ASSERT_TRUE(a.link.WaitForHost(std::chrono::seconds(10)));
  a.adapter->SetStall(PipeRole::kCommands, true);
  ASSERT_TRUE(host.commands.Write(kStart));  // the pipe's buffer takes it
  EXPECT_FALSE(host.responses.Read(200));
  EXPECT_TRUE(a.adapter->Recorded().empty());
  a.adapter->SetStall(PipeRole::kCommands, false);
  const auto reply = host.responses.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[1], 0x0E);
}

TEST(NamedPipeLink, UnplugBreaksEveryPipeAndReplugServesAFreshAdapter) {
  Published a;
  ASSERT_TRUE(a.Publish());
  Host host(a.link.Path());
  ASSERT_TRUE(host.Open());
  ASSERT_TRUE(a.link.WaitForHost(std::chrono::seconds(10)));
  ASSERT_TRUE(host.Exchange(kStart));
  a.adapter->Unplug();
  EXPECT_FALSE(a.link.Published());
  const auto end = host.responses.Read(1000);  // ends at once: the adapter closed it
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->empty());
  EXPECT_FALSE(HostPipe(a.link.Path() + "\\PIPE01").Open());
  const std::uint8_t reply[4] = {0x12, 0x0E, 0x81, 0x00};
  EXPECT_FALSE(a.link.Send(PipeRole::kResponses, reply, sizeof reply));  // nobody to take it

  // The old host still holds its broken ends while the names are served again.
  a.adapter->Replug();
  EXPECT_TRUE(a.link.Published());
  Host again(a.link.Path());
  ASSERT_TRUE(again.Open());
  ASSERT_TRUE(a.link.WaitForHost(std::chrono::seconds(10)));
  const auto mode = again.Exchange({0x12, 0x0D, 0x03, 0x00, 0x00, 0x00});
  ASSERT_TRUE(mode);
  EXPECT_EQ((*mode)[4], 0x01);  // powered up fresh: reset mode
}

// Send waits as long as the host's pipe is full, but not for a host that has
// gone: the next host gets what is sent after it.
TEST(NamedPipeLink, SenderHeldByAFullPipeGoesOnOnceTheHostLeaves) {
  Published a;
  ASSERT_TRUE(a.Publish());
  {
    Host host(a.link.Path());
    ASSERT_TRUE(host.Open());
    ASSERT_TRUE(a.link.WaitForHost(std::chrono::seconds(10)));
    // More than the pipe's buffer, none of it read.
    for (std::uint8_t i = 0; i < 6; ++i) a.adapter->SendRaw(PipeRole::kFramesIn, Bytes(2000, i));
    ASSERT_TRUE(host.framesIn.Read());  // the sender is at work
    Sleep(100);
  }
  Host next(a.link.Path());
  ASSERT_TRUE(next.Open());
  ASSERT_TRUE(a.link.WaitForHost(std::chrono::seconds(10)));
  a.adapter->SendRaw(PipeRole::kFramesIn, Bytes(19, 0xEE));
  bool arrived = false;
  for (int i = 0; i < 8 && !arrived; ++i) {
    const auto message = next.framesIn.Read();
    ASSERT_TRUE(message && !message->empty());
    arrived = *message == Bytes(19, 0xEE);
  }
  EXPECT_TRUE(arrived);
}

// One host per adapter: a second host's end of a pipe the first holds is
// disconnected at once; the first is served as before.
TEST(NamedPipeLink, SecondHostOnAPipeIsDisconnectedAtOnce) {
  Published a;
  ASSERT_TRUE(a.Publish());
  Host first(a.link.Path());
  ASSERT_TRUE(first.Open());
  // WaitForHost covers the two pipes the adapter sends on; a second host
  // that comes before the first's other two are taken would be the one served.
  constexpr PipeRole kEveryPipe[] = {PipeRole::kResponses, PipeRole::kCommands, PipeRole::kFramesIn,
                                     PipeRole::kFramesOut};
  for (PipeRole pipe : kEveryPipe) {
    for (int waited = 0; a.link.Connections(pipe) < 1 && waited < 10000; ++waited) Sleep(1);
    ASSERT_EQ(a.link.Connections(pipe), 1);
  }
  for (const char* pipe : {"\\PIPE00", "\\PIPE01", "\\PIPE02", "\\PIPE03"}) {
    HostPipe second(a.link.Path() + pipe);
    if (!second.Open()) continue;  // no instance free: refused all the same
    const auto end = second.Read(3000);
    ASSERT_TRUE(end) << pipe << " of a second host stays connected";
    EXPECT_TRUE(end->empty()) << pipe;
  }
  for (PipeRole pipe : kEveryPipe) EXPECT_EQ(a.link.Connections(pipe), 1);
  ASSERT_TRUE(first.Exchange(kStart));
}

TEST(NamedPipeLink, WithdrawnPipeCannotBeOpenedUntilTheReplug) {
  Published a;
  ASSERT_TRUE(a.Publish());
  a.link.Withdraw(PipeRole::kFramesIn);
  EXPECT_FALSE(HostPipe(a.link.Path() + "\\PIPE02").Open());
  EXPECT_TRUE(HostPipe(a.link.Path() + "\\PIPE01").Open());
  a.adapter->Unplug();
  a.adapter->Replug();
  EXPECT_TRUE(HostPipe(a.link.Path() + "\\PIPE02").Open());
}

}  // namespace
}  // namespace korlin::sim
