// SPDX-License-Identifier: MIT

#include "sim/win32/pipe_server.h"

#include <winternl.h>

#include <chrono>

namespace korlin::sim {
namespace {

constexpr DWORD kReadSize = 64 * 1024;
constexpr DWORD kHoldPollMs = 5;  // how often held reads ask again
// The state of a pipe end whose peer holds the other end; once the peer has
// closed it, the end is closing until it is disconnected.
constexpr ULONG kPipeConnectedState = 3;

// Whether the client of a server end still holds its end. Asked of the pipe
// itself: the instance's thread may not have seen the close yet.
bool ClientThere(HANDLE pipe) {
  IO_STATUS_BLOCK status{};
  FILE_PIPE_LOCAL_INFORMATION info{};
  return NtQueryInformationFile(pipe, &status, &info, sizeof(info), FilePipeLocalInformation) >=
             0 &&
         info.NamedPipeState == kPipeConnectedState;
}

}  // namespace

PipeServer::Instance::~Instance() {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  if (ioEvent != nullptr) CloseHandle(ioEvent);
  if (writeEvent != nullptr) CloseHandle(writeEvent);
}

PipeServer::PipeServer(std::string reference, Options options, Callbacks callbacks)
    : reference_(std::move(reference)), options_(options), callbacks_(std::move(callbacks)) {
  for (HANDLE& event : stopEvent_) {
    event =
        CreateEventA(/*attributes=*/nullptr, /*manualReset=*/TRUE, /*initialState=*/TRUE, nullptr);
  }
  for (HANDLE& event : readingOn_) {
    event =
        CreateEventA(/*attributes=*/nullptr, /*manualReset=*/TRUE, /*initialState=*/TRUE, nullptr);
  }
}

PipeServer::~PipeServer() {
  Stop();
  for (HANDLE event : stopEvent_) CloseHandle(event);
  for (HANDLE event : readingOn_) CloseHandle(event);
}

std::string PipeServer::PipeName(int pipe) const {
  std::string name = "\\\\.\\pipe\\" + reference_;
  if (pipe != kControl) name += "\\PIPE0" + std::to_string(pipe);
  return name;
}

bool PipeServer::Start() {
  std::lock_guard<std::mutex> life(lifecycleLock_);
  const bool all[kPipeNames] = {true, true, true, true, true};
  StopPipes(all);
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    for (int pipe = 0; pipe < kPipeNames; ++pipe) {
      accepted_[pipe] = 0;
      received_[pipe].clear();
    }
  }
  std::vector<std::shared_ptr<Instance>> made;
  for (int pipe = 0; pipe < kPipeNames; ++pipe) {
    std::string name = PipeName(pipe);
    for (int i = 0; i < options_.instances; ++i) {
      auto instance = std::make_shared<Instance>();
      instance->pipe = pipe;
      // The first instance of the first run claims the name, so two servers
      // never share one.
      DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                       (i == 0 && !claimed_ ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
      instance->handle = CreateNamedPipeA(
          name.c_str(), openMode, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
          PIPE_UNLIMITED_INSTANCES, options_.bufferSize, options_.bufferSize,
          /*defaultTimeout=*/0, /*attributes=*/nullptr);
      instance->ioEvent =
          CreateEventA(nullptr, /*manualReset=*/TRUE, /*initialState=*/FALSE, nullptr);
      instance->writeEvent =
          CreateEventA(nullptr, /*manualReset=*/TRUE, /*initialState=*/FALSE, nullptr);
      bool complete =
          instance->handle != INVALID_HANDLE_VALUE && instance->ioEvent && instance->writeEvent;
      made.push_back(std::move(instance));
      if (!complete) return false;  // `made` closes what was made
    }
  }
  claimed_ = true;
  for (HANDLE event : stopEvent_) ResetEvent(event);
  {
    std::lock_guard<std::mutex> guard(instancesLock_);
    instances_ = made;
  }
  for (auto& instance : made) {
    Instance* serving = instance.get();
    instance->thread = std::thread([this, serving] { Serve(*serving); });
  }
  return true;
}

void PipeServer::Stop() {
  std::lock_guard<std::mutex> life(lifecycleLock_);
  const bool all[kPipeNames] = {true, true, true, true, true};
  StopPipes(all);
}

void PipeServer::Stop(int pipe) {
  if (pipe < 0 || pipe >= kPipeNames) return;
  std::lock_guard<std::mutex> life(lifecycleLock_);
  bool one[kPipeNames] = {};
  one[pipe] = true;
  StopPipes(one);
}

void PipeServer::StopPipes(const bool (&pipes)[kPipeNames]) {
  for (int pipe = 0; pipe < kPipeNames; ++pipe) {
    if (pipes[pipe]) SetEvent(stopEvent_[pipe]);
  }
  std::vector<std::shared_ptr<Instance>> stopping;
  {
    std::lock_guard<std::mutex> guard(instancesLock_);
    std::vector<std::shared_ptr<Instance>> kept;
    for (auto& instance : instances_) {
      (pipes[instance->pipe] ? stopping : kept).push_back(std::move(instance));
    }
    instances_ = std::move(kept);
  }
  for (auto& instance : stopping) {
    if (instance->thread.joinable()) instance->thread.join();
  }
  // Closing, not DisconnectNamedPipe: clients then read ERROR_BROKEN_PIPE,
  // as from an adapter that has gone. A Send still holding an instance has
  // been woken by the stop event and lets go of its lock.
  for (auto& instance : stopping) {
    std::lock_guard<std::mutex> guard(instance->writeLock);
    instance->connected = false;
    if (instance->handle != INVALID_HANDLE_VALUE) CloseHandle(instance->handle);
    instance->handle = INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> guard(stateLock_);
  stateChanged_.notify_all();
}

bool PipeServer::Stopping(int pipe) const {
  return WaitForSingleObject(stopEvent_[pipe], 0) == WAIT_OBJECT_0;
}

void PipeServer::Serve(Instance& instance) {
  while (!Stopping(instance.pipe)) {
    Connection connection = Connect(instance);
    if (connection == Connection::kNone) continue;
    {
      std::lock_guard<std::mutex> guard(stateLock_);
      ++accepted_[instance.pipe];
      stateChanged_.notify_all();
    }
    if (connection == Connection::kLeft || !Admit(instance)) {
      DisconnectNamedPipe(instance.handle);
      continue;
    }
    ReadMessages(instance);
    {
      std::lock_guard<std::mutex> guard(instance.writeLock);
      instance.connected = false;
      if (!Stopping(instance.pipe)) DisconnectNamedPipe(instance.handle);
    }
    std::lock_guard<std::mutex> guard(stateLock_);
    instance.admitted = false;
    stateChanged_.notify_all();
  }
}

// A client that has just left (a close right before a reopen) may not have
// been seen by its instance yet: only one still there keeps the pipe taken.
// Counted and reachable by Send at once, so that whoever sees the count can
// send to it.
bool PipeServer::Admit(Instance& instance) {
  std::lock_guard<std::mutex> lock(stateLock_);
  if (options_.oneClientPerPipe && instance.pipe != kControl && ClientsThere(instance.pipe) > 0) {
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(instance.writeLock);
    instance.connected = true;
  }
  instance.admitted = true;
  stateChanged_.notify_all();
  return true;
}

int PipeServer::ClientsThere(int pipe) const {
  std::lock_guard<std::mutex> guard(instancesLock_);
  int clients = 0;
  for (const auto& instance : instances_) {
    if (instance->pipe == pipe && instance->admitted && ClientThere(instance->handle)) ++clients;
  }
  return clients;
}

// Waits for a client. A probe opens and closes at once, often before the
// connection has been taken: that is a client all the same (kLeft).
PipeServer::Connection PipeServer::Connect(Instance& instance) {
  HANDLE stop = stopEvent_[instance.pipe];
  OVERLAPPED overlapped{};
  overlapped.hEvent = instance.ioEvent;
  ResetEvent(instance.ioEvent);
  if (ConnectNamedPipe(instance.handle, &overlapped)) return Connection::kConnected;
  DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return Connection::kConnected;
  if (error == ERROR_NO_DATA) return Connection::kLeft;
  if (error != ERROR_IO_PENDING) {
    // Do not spin on an instance that keeps failing.
    DisconnectNamedPipe(instance.handle);
    WaitForSingleObject(stop, 10);
    return Connection::kNone;
  }
  HANDLE waits[2] = {instance.ioEvent, stop};
  DWORD moved = 0;
  if (WaitForMultipleObjects(2, waits, /*waitAll=*/FALSE, INFINITE) != WAIT_OBJECT_0) {
    CancelIo(instance.handle);
    GetOverlappedResult(instance.handle, &overlapped, &moved, /*wait=*/TRUE);
    return Connection::kNone;
  }
  return GetOverlappedResult(instance.handle, &overlapped, &moved, /*wait=*/FALSE)
             ? Connection::kConnected
             : Connection::kLeft;
}

// Until the pipe is stopped (false) or reading is on and not held (true).
bool PipeServer::AwaitReading(int pipe) {
  HANDLE gate[2] = {stopEvent_[pipe], readingOn_[pipe]};
  for (;;) {
    if (WaitForMultipleObjects(2, gate, /*waitAll=*/FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
      return false;
    if (!callbacks_.holdsReads || !callbacks_.holdsReads(pipe)) return true;
    if (WaitForSingleObject(stopEvent_[pipe], kHoldPollMs) == WAIT_OBJECT_0) return false;
  }
}

void PipeServer::ReadMessages(Instance& instance) {
  HANDLE stop = stopEvent_[instance.pipe];
  std::vector<std::uint8_t> buffer(kReadSize);
  Message reply;
  while (AwaitReading(instance.pipe)) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = instance.ioEvent;
    DWORD moved = 0;
    if (!ReadFile(instance.handle, buffer.data(), kReadSize, nullptr, &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING) return;
      HANDLE waits[2] = {instance.ioEvent, stop};
      if (WaitForMultipleObjects(2, waits, /*waitAll=*/FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIo(instance.handle);
        GetOverlappedResult(instance.handle, &overlapped, &moved, /*wait=*/TRUE);
        return;
      }
    }
    if (!GetOverlappedResult(instance.handle, &overlapped, &moved, /*wait=*/FALSE)) return;
    // A read already waiting when the hold began must not hand its message
    // on during the hold.
    if (!AwaitReading(instance.pipe)) return;
    reply.clear();
    if (callbacks_.onMessage) callbacks_.onMessage(instance.pipe, buffer.data(), moved, reply);
    if (!reply.empty()) {
      std::lock_guard<std::mutex> guard(instance.writeLock);
      Write(instance, reply.data(), reply.size());
    }
    if (!options_.keepReceived) continue;
    std::lock_guard<std::mutex> guard(stateLock_);
    received_[instance.pipe].emplace_back(buffer.begin(), buffer.begin() + moved);
    stateChanged_.notify_all();
  }
}

bool PipeServer::Write(Instance& instance, const void* data, std::size_t size) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = instance.writeEvent;
  DWORD moved = 0;
  if (!WriteFile(instance.handle, data, static_cast<DWORD>(size), nullptr, &overlapped) &&
      GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  HANDLE waits[2] = {instance.writeEvent, stopEvent_[instance.pipe]};
  if (WaitForMultipleObjects(2, waits, /*waitAll=*/FALSE, options_.sendWaitMs) != WAIT_OBJECT_0) {
    CancelIoEx(instance.handle, &overlapped);
    GetOverlappedResult(instance.handle, &overlapped, &moved, /*wait=*/TRUE);
    return false;
  }
  return GetOverlappedResult(instance.handle, &overlapped, &moved, /*wait=*/FALSE) && moved == size;
}

bool PipeServer::Send(int pipe, const void* data, std::size_t size) {
  std::vector<std::shared_ptr<Instance>> targets;
  {
    std::lock_guard<std::mutex> guard(instancesLock_);
    for (const auto& instance : instances_) {
      if (instance->pipe == pipe) targets.push_back(instance);
    }
  }
  int delivered = 0;
  for (const auto& instance : targets) {
    std::lock_guard<std::mutex> guard(instance->writeLock);
    if (instance->connected && Write(*instance, data, size)) ++delivered;
  }
  return delivered > 0;
}

void PipeServer::SetReading(int pipe, bool reading) {
  if (reading) {
    SetEvent(readingOn_[pipe]);
  } else {
    ResetEvent(readingOn_[pipe]);
  }
}

int PipeServer::Connected(int pipe) const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return ClientsThere(pipe);
}

int PipeServer::Accepted(int pipe) const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return accepted_[pipe];
}

bool PipeServer::WaitForAccepted(int pipe, int count, DWORD timeoutMs) const {
  std::unique_lock<std::mutex> lock(stateLock_);
  return stateChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return accepted_[pipe] >= count; });
}

bool PipeServer::WaitForConnected(int pipe, int count, DWORD timeoutMs) const {
  std::unique_lock<std::mutex> lock(stateLock_);
  stateChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return ClientsThere(pipe) >= count || Stopping(pipe); });
  return ClientsThere(pipe) >= count;
}

std::vector<PipeServer::Message> PipeServer::Received(int pipe) const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return received_[pipe];
}

bool PipeServer::WaitForReceived(int pipe, std::size_t count, DWORD timeoutMs) const {
  std::unique_lock<std::mutex> lock(stateLock_);
  return stateChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return received_[pipe].size() >= count; });
}

}  // namespace korlin::sim
