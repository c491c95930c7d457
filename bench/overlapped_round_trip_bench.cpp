// SPDX-License-Identifier: MIT
// The cost of the overlapped emulation on the frame path: one 16-byte write
// and one 16-byte read through WriteFile/ReadFile with Overlapped records
// (the read waited for as the device threads wait: WaitFor on its event,
// then the outcome), against the same round trip with plain send and recv,
// both against an echoing peer thread over a SEQPACKET connection.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <thread>

#include "dll/command/packets.h"
#include "dll/platform/platform.h"
#include "tests/platform/posix/socket_peer.h"

namespace {

using korlin::testing::Fd;
using korlin::testing::Listener;
using korlin::testing::TempDir;
namespace platform = korlin::platform;

constexpr std::size_t kMessage = 16;

// A listening socket with a peer thread that sends every message back.
class EchoPeer {
 public:
  EchoPeer() : listener_(dir_.path() + "/PIPE01") {}
  ~EchoPeer() {
    if (echo_.joinable()) echo_.join();
  }

  const std::string& path() const { return listener_.path(); }

  // Takes the connection the caller has just made and starts echoing on it.
  bool Start() {
    Fd connection = listener_.Accept();
    if (!connection.valid()) return false;
    echo_ = std::thread([fd = std::move(connection)] {
      unsigned char message[kMessage];
      for (;;) {
        const ssize_t size = ::recv(fd.get(), message, sizeof message, 0);
        if (size <= 0 || ::send(fd.get(), message, size, MSG_NOSIGNAL) != size) return;
      }
    });
    return true;
  }

 private:
  TempDir dir_;
  Listener listener_;
  std::thread echo_;
};

void OverlappedRoundTrip(benchmark::State& state) {
  EchoPeer peer;
  const platform::Handle file = platform::OpenFile(peer.path().c_str(), /*overlapped=*/true);
  if (!platform::IsValid(file) || !peer.Start()) {
    state.SkipWithError("no connection");
    return;
  }
  platform::Overlapped out;
  platform::Overlapped in;
  out.event = platform::NewEvent(/*manualReset=*/true);
  in.event = platform::NewEvent(/*manualReset=*/true);
  unsigned char sent[kMessage] = {korlin::kCommandMarker, korlin::kStartChannel, 2};
  unsigned char received[kMessage];
  std::uint32_t count = 0;
  for (auto _ : state) {
    platform::ResetEvent(out.event);
    if (platform::WriteFile(file, sent, kMessage, &count, &out) == platform::IoStart::kPending) {
      platform::GetOverlappedResult(file, &out, &count, /*wait=*/true);
    }
    platform::ResetEvent(in.event);
    if (platform::ReadFile(file, received, kMessage, &count, &in) == platform::IoStart::kPending) {
      platform::WaitFor(in.event, platform::kInfinite);
      platform::GetOverlappedResult(file, &in, &count, /*wait=*/false);
    }
    if (count != kMessage) {
      state.SkipWithError("short round trip");
      break;
    }
  }
  platform::CloseHandle(file);  // ends the echo
  platform::CloseHandle(out.event);
  platform::CloseHandle(in.event);
}

void RawRoundTrip(benchmark::State& state) {
  EchoPeer peer;
  Fd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, peer.path().c_str(), sizeof address.sun_path - 1);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      !peer.Start()) {
    state.SkipWithError("no connection");
    return;
  }
  unsigned char sent[kMessage] = {korlin::kCommandMarker, korlin::kStartChannel, 2};
  unsigned char received[kMessage];
  for (auto _ : state) {
    if (::send(socket.get(), sent, kMessage, MSG_NOSIGNAL) != kMessage ||
        ::recv(socket.get(), received, kMessage, 0) != kMessage) {
      state.SkipWithError("short round trip");
      break;
    }
  }
  ::shutdown(socket.get(), SHUT_RDWR);  // ends the echo
}

BENCHMARK(OverlappedRoundTrip)->UseRealTime();
BENCHMARK(RawRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
