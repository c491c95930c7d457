// SPDX-License-Identifier: MIT
// The pipe peer on Windows: one message-mode named pipe of korlin-sim's pipe
// server, with a buffer small enough that one large message fills it.
#include "tests/platform/pipe_peer.h"

#include <windows.h>

#include "sim/win32/device_interface.h"
#include "sim/win32/pipe_server.h"

namespace korlin::platform {

using sim::PipeServer;

namespace {
constexpr int kPipe = 1;
constexpr DWORD kLongWaitMs = 10000;
}  // namespace

// The named-pipe file system ends a read pending at the close as it ends one
// whose peer has gone, and refuses a write to a pipe whose server end has
// closed with ERROR_NO_DATA ("the pipe is being closed").
std::uint32_t ErrorOfReadEndedByClose() { return ERROR_BROKEN_PIPE; }
std::uint32_t ErrorOfWriteAfterDriverClose() { return ERROR_NO_DATA; }

struct PipePeer::State {
  PipeServer server{sim::UniqueName("pipefile"),
                    PipeServer::Options{.instances = 1, .bufferSize = 64}};
  bool serving = false;
};

PipePeer::PipePeer() : state_(std::make_unique<State>()) {
  state_->serving = state_->server.Start();
  // Nothing is taken from the pipe until a test lets the server read.
  state_->server.SetReading(kPipe, false);
}

PipePeer::~PipePeer() { state_->server.Stop(); }

bool PipePeer::Serving() const { return state_->serving; }

std::string PipePeer::Path() const { return state_->server.PipeName(kPipe); }

// Connected, not only accepted: from then on a Send reaches the file.
bool PipePeer::Accept() { return state_->server.WaitForConnected(kPipe, 1, kLongWaitMs); }

bool PipePeer::Send(const void* data, std::size_t size) {
  return state_->server.Send(kPipe, data, size);
}

void PipePeer::SetReading(bool reading) { state_->server.SetReading(kPipe, reading); }

std::vector<PipePeer::Message> PipePeer::Received() const { return state_->server.Received(kPipe); }

bool PipePeer::WaitForReceived(std::size_t count, std::uint32_t timeoutMs) const {
  return state_->server.WaitForReceived(kPipe, count, timeoutMs);
}

bool PipePeer::WaitForFileClosed(std::uint32_t timeoutMs) {
  SetReading(true);
  const ULONGLONG end = ::GetTickCount64() + timeoutMs;
  while (state_->server.Connected(kPipe) != 0) {
    if (::GetTickCount64() >= end) return false;
    ::Sleep(5);
  }
  return true;
}

void PipePeer::Close() { state_->server.Stop(); }

}  // namespace korlin::platform
