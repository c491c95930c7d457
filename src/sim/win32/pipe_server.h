// SPDX-License-Identifier: MIT
// The serving side of one interface's pipes, as the adapter's driver offers
// them: the control pipe \\.\pipe\<reference> (what the interface path
// opens) and \\.\pipe\<reference>\PIPE00 to PIPE03, message mode and
// overlapped, each name with several listening instances, because one open
// of a device touches the interface path several times in quick succession
// and a single instance would answer ERROR_PIPE_BUSY.
//
// Threads: one per instance, serving its clients one after another. Send,
// the counts and the waits may be called from any thread, also while Start
// or Stop runs; Start and Stop are serialised.
#ifndef KORLIN_SIM_WIN32_PIPE_SERVER_H_
#define KORLIN_SIM_WIN32_PIPE_SERVER_H_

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

namespace korlin::sim {

class PipeServer {
 public:
  // Pipe numbers: 0 to 3 are PIPE00 to PIPE03, kControl the interface path.
  static constexpr int kControl = 4;
  static constexpr int kPipeNames = 5;

  struct Options {
    int instances = 4;        // listening instances of each name
    DWORD bufferSize = 4096;  // in and out buffer of each instance
    // How long Send waits for each client to take a message; INFINITE: until
    // the client leaves or the server stops.
    DWORD sendWaitMs = 5000;
    bool keepReceived = true;  // Received() holds every message
    // One client at a time on PIPE00 to PIPE03: a second one is disconnected
    // at once. The control pipe takes any number.
    bool oneClientPerPipe = false;
  };
  using Message = std::vector<std::uint8_t>;
  struct Callbacks {
    // Every message a client writes, on a serving thread. What the handler
    // leaves in `reply` is written back to that client.
    std::function<void(int pipe, const std::uint8_t* data, std::size_t size, Message& reply)>
        onMessage;
    // Asked before each read and again before a message read is handed on,
    // every few milliseconds while it holds: true keeps the pipe's messages
    // unread, so that writers find the pipe full once its buffer is.
    std::function<bool(int pipe)> holdsReads;
  };

  PipeServer(std::string reference, Options options, Callbacks callbacks = {});
  explicit PipeServer(std::string reference) : PipeServer(std::move(reference), Options{}) {}
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates every instance of every name and listens. False when a name is
  // taken by another server (Windows refuses it; Wine 8 does not) or an
  // instance cannot be made; nothing is left listening then.
  bool Start();
  // Closes every instance, so that each client finds its pipe broken.
  void Stop();
  // Closes the instances of one name only, as a driver that lacks the pipe;
  // the next Start serves it again.
  void Stop(int pipe);

  // "\\.\pipe\<reference>" or "\\.\pipe\<reference>\PIPE0n".
  std::string PipeName(int pipe) const;

  // Writes one message to every client connected to the pipe, waiting for
  // each as Options::sendWaitMs says. False when no client took it.
  bool Send(int pipe, const void* data, std::size_t size);

  // Off: the pipe's messages stay unread, so writers find the pipe full.
  // Takes effect from the next read; set it before the writes it concerns.
  void SetReading(int pipe, bool reading);

  // Clients connected now, and connections accepted since Start. A client
  // counts as connected once a Send reaches it, and no longer once it has
  // closed its end, even before its instance has seen that.
  int Connected(int pipe) const;
  int Accepted(int pipe) const;
  bool WaitForAccepted(int pipe, int count, DWORD timeoutMs) const;
  // Until `count` clients are connected, the pipe is stopped or the time is
  // up; true when they are.
  bool WaitForConnected(int pipe, int count, DWORD timeoutMs) const;

  // The messages received on the pipe since Start, oldest first (none
  // without Options::keepReceived).
  std::vector<Message> Received(int pipe) const;
  bool WaitForReceived(int pipe, std::size_t count, DWORD timeoutMs) const;

 private:
  struct Instance {
    ~Instance();  // closes what a stop has not
    int pipe = 0;
    HANDLE handle = INVALID_HANDLE_VALUE;  // closed by a stop, under writeLock
    HANDLE ioEvent = nullptr;
    HANDLE writeEvent = nullptr;
    std::mutex writeLock;    // writes against the disconnect and the stop
    bool connected = false;  // guarded by writeLock: Send writes to the client
    bool admitted = false;   // guarded by stateLock_: the client is counted
    std::thread thread;
  };

  enum class Connection { kConnected, kLeft, kNone };

  void StopPipes(const bool (&pipes)[kPipeNames]);
  void Serve(Instance& instance);
  Connection Connect(Instance& instance);
  // Counts a connected client in, or refuses a second one on its pipe.
  bool Admit(Instance& instance);
  // Admitted clients that still hold their end of the pipe; stateLock_ held.
  int ClientsThere(int pipe) const;
  void ReadMessages(Instance& instance);
  bool AwaitReading(int pipe);
  bool Write(Instance& instance, const void* data, std::size_t size);  // writeLock held
  bool Stopping(int pipe) const;

  const std::string reference_;
  const Options options_;
  const Callbacks callbacks_;
  HANDLE stopEvent_[kPipeNames] = {};  // manual reset: set while a name is stopped
  HANDLE readingOn_[kPipeNames] = {};  // manual reset: set while reading
  // Clients of an earlier run may still hold ends of the names, which keeps
  // them in being: only the first run claims them.
  bool claimed_ = false;  // guarded by lifecycleLock_

  std::mutex lifecycleLock_;  // Start and Stop; taken before the others
  // A Send keeps the instances it writes to; a stop closes their pipes under
  // their writeLock, once the stop event has ended the Send's wait. Locks are
  // taken in the order stateLock_, instancesLock_, an instance's writeLock.
  mutable std::mutex instancesLock_;
  std::vector<std::shared_ptr<Instance>> instances_;  // guarded by instancesLock_

  mutable std::mutex stateLock_;
  mutable std::condition_variable stateChanged_;
  int accepted_[kPipeNames] = {};              // guarded by stateLock_
  std::vector<Message> received_[kPipeNames];  // guarded by stateLock_
};

}  // namespace korlin::sim

#endif  // KORLIN_SIM_WIN32_PIPE_SERVER_H_
