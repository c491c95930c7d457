// The serving side of one interface's pipes, as the adapter's driver offers
// them: the control pipe \\.\pipe\<reference> (what the interface path
// opens) and \\.\pipe\<reference>\PIPE00 to PIPE03, message mode and
// overlapped, each name with several listening instances, because one open
// of a device touches the interface path several times in quick succession
// and a single instance would answer ERROR_PIPE_BUSY.
#ifndef KORLIN_TESTS_SUPPORT_WIN32_PIPE_SERVER_H_
#define KORLIN_TESTS_SUPPORT_WIN32_PIPE_SERVER_H_

#include <windows.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korlin::test::win32 {

class PipeServer {
 public:
  // Pipe numbers: 0 to 3 are PIPE00 to PIPE03, kControl the interface path.
  static constexpr int kControl = 4;
  static constexpr int kPipeNames = 5;

  struct Options {
    int instances = 4;        // listening instances of each name
    DWORD bufferSize = 4096;  // in and out buffer of each instance
  };
  using Message = std::vector<std::uint8_t>;
  // Called on a serving thread for every message a client writes.
  using MessageHandler = std::function<void(int pipe, const std::uint8_t* data, std::size_t size)>;

  PipeServer(std::string reference, Options options, MessageHandler onMessage = {});
  explicit PipeServer(std::string reference) : PipeServer(std::move(reference), Options{}) {}
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates every instance and listens. False when a name is taken or an
  // instance cannot be made; nothing is left listening then.
  bool Start();
  // Closes every instance, so that each client finds its pipe broken.
  void Stop();

  // "\\.\pipe\<reference>" or "\\.\pipe\<reference>\PIPE0n".
  std::string PipeName(int pipe) const;

  // Writes one message to every client connected to the pipe, waiting up to
  // five seconds for each. False when no client took it.
  bool Send(int pipe, const void* data, std::size_t size);

  // Off: the pipe's messages stay unread, so writers find the pipe full.
  // Takes effect from the next read; set it before the writes it concerns.
  void SetReading(int pipe, bool reading);

  // Clients connected now, and connections accepted since Start.
  int Connected(int pipe) const;
  int Accepted(int pipe) const;
  bool WaitForAccepted(int pipe, int count, DWORD timeoutMs) const;

  // The messages received on the pipe so far, oldest first.
  std::vector<Message> Received(int pipe) const;
  bool WaitForReceived(int pipe, std::size_t count, DWORD timeoutMs) const;

 private:
  struct Instance {
    int pipe = 0;
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE ioEvent = nullptr;
    HANDLE writeEvent = nullptr;
    std::mutex writeLock;    // a Send against the disconnect
    bool connected = false;  // guarded by writeLock
    std::thread thread;
  };

  enum class Connection { kConnected, kLeft, kNone };

  void Serve(Instance& instance);
  Connection Connect(Instance& instance);
  void ReadMessages(Instance& instance);
  bool Stopping() const;

  const std::string reference_;
  const Options options_;
  const MessageHandler onMessage_;
  HANDLE stopEvent_ = nullptr;
  HANDLE readingOn_[kPipeNames] = {};  // manual reset: set while reading
  std::vector<std::unique_ptr<Instance>> instances_;

  mutable std::mutex stateLock_;
  mutable std::condition_variable stateChanged_;
  int connected_[kPipeNames] = {};             // guarded by stateLock_
  int accepted_[kPipeNames] = {};              // guarded by stateLock_
  std::vector<Message> received_[kPipeNames];  // guarded by stateLock_
};

}  // namespace korlin::test::win32

#endif  // KORLIN_TESTS_SUPPORT_WIN32_PIPE_SERVER_H_
