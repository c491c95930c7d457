// SPDX-License-Identifier: MIT
// The pipe peer on POSIX: a SEQPACKET socket in a test device directory, and
// a thread that reads the accepted connection while reading is on.
#include "tests/platform/pipe_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dll/platform/platform.h"
#include "tests/platform/posix/socket_peer.h"

namespace korlin::platform {

using testing::Fd;
using testing::Listener;
using testing::TempDir;

// The close cancels what is pending on the file; a send on a connection the
// other end has closed finds the pipe broken.
std::uint32_t ErrorOfReadEndedByClose() { return kErrorOperationAborted; }
std::uint32_t ErrorOfWriteAfterDriverClose() { return kErrorBrokenPipe; }

struct PipePeer::State {
  TempDir dir;
  Listener listener{dir.path() + "/PIPE02"};
  Fd connection;
  std::thread reader;

  mutable std::mutex lock;
  mutable std::condition_variable changed;
  bool reading = false;           // guarded by lock
  bool stopping = false;          // guarded by lock
  bool fileClosed = false;        // guarded by lock
  std::vector<Message> received;  // guarded by lock

  // Until the file closes its end or the peer stops.
  void Read() {
    std::uint8_t buffer[65536];
    for (;;) {
      {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [this] { return reading || stopping; });
        if (stopping) return;
      }
      pollfd ready{connection.get(), POLLIN, 0};
      if (::poll(&ready, 1, /*timeout=*/20) != 1) continue;
      const ssize_t size = ::recv(connection.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (size < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      std::lock_guard<std::mutex> guard(lock);
      if (size <= 0) {  // the file's close (the contract's messages are never empty)
        fileClosed = true;
        changed.notify_all();
        return;
      }
      received.emplace_back(buffer, buffer + size);
      changed.notify_all();
    }
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stopping = true;
    }
    changed.notify_all();
    if (reader.joinable()) reader.join();
  }
};

PipePeer::PipePeer() : state_(std::make_unique<State>()) {}

PipePeer::~PipePeer() { state_->Stop(); }

bool PipePeer::Serving() const { return state_->listener.valid(); }

std::string PipePeer::Path() const { return state_->listener.path(); }

bool PipePeer::Accept() {
  state_->connection = state_->listener.Accept();
  if (!state_->connection.valid()) return false;
  state_->reader = std::thread([this] { state_->Read(); });
  return true;
}

bool PipePeer::Send(const void* data, std::size_t size) {
  return testing::SendMessage(state_->connection.get(), data, size);
}

void PipePeer::SetReading(bool reading) {
  {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->reading = reading;
  }
  state_->changed.notify_all();
}

std::vector<PipePeer::Message> PipePeer::Received() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->received;
}

bool PipePeer::WaitForReceived(std::size_t count, std::uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> guard(state_->lock);
  return state_->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                  [&] { return state_->received.size() >= count; });
}

bool PipePeer::WaitForFileClosed(std::uint32_t timeoutMs) {
  SetReading(true);
  std::unique_lock<std::mutex> guard(state_->lock);
  return state_->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                  [&] { return state_->fileClosed; });
}

void PipePeer::Close() {
  state_->Stop();
  state_->connection.Reset();
}

}  // namespace korlin::platform
