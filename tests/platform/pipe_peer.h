// SPDX-License-Identifier: MIT
// The per-binding peer of the pipe-file contract: the driver's end of one
// message pipe, served by the test. One connection; what the file writes
// stays unread until SetReading(true), so that the file's writes find the
// pipe full.
#ifndef KORLIN_TESTS_PLATFORM_PIPE_PEER_H_
#define KORLIN_TESTS_PLATFORM_PIPE_PEER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korlin::platform {

// How the binding reports two failures whose code the contract leaves to it:
// a pending read that the file's own close ended, and a write to a
// connection that the driver has closed.
std::uint32_t ErrorOfReadEndedByClose();
std::uint32_t ErrorOfWriteAfterDriverClose();

class PipePeer {
 public:
  using Message = std::vector<std::uint8_t>;

  PipePeer();  // serves the pipe
  ~PipePeer();
  PipePeer(const PipePeer&) = delete;
  PipePeer& operator=(const PipePeer&) = delete;

  bool Serving() const;
  // The name OpenFile opens the pipe by.
  std::string Path() const;
  // Takes the connection of the file just opened; false when none came.
  bool Accept();

  // One message to the file, from any thread; false when it did not go.
  bool Send(const void* data, std::size_t size);

  // Off (as it starts): the file's messages stay unread.
  void SetReading(bool reading);
  // The messages the file wrote, oldest first, as far as they have been read.
  std::vector<Message> Received() const;
  bool WaitForReceived(std::size_t count, std::uint32_t timeoutMs) const;
  // Reads on until the file's end has closed the connection; false when it
  // is still open at the end of the time.
  bool WaitForFileClosed(std::uint32_t timeoutMs);

  // The driver goes away, as an unplugged adapter's does.
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korlin::platform

#endif  // KORLIN_TESTS_PLATFORM_PIPE_PEER_H_
