/*
 * Runs one thread per pipe instance, each looping through connecting, reading until the client
 * leaves and disconnecting, while other threads send, pause reading and query results. Start
 * creates every instance before it launches a thread. Stop sets one event that the serving
 * threads' waits for clients and data also watch, joins the threads and then closes the handles.
 * Counts and received messages sit behind stateLock_, and stateChanged_ wakes those waiting on
 * them. Start and Stop change instances_ without a lock, so callers keep both apart from Send.
 */
#include "support/win32/pipe_server.h"

#include <chrono>

namespace korlin::test::win32 {
namespace {

// A message longer than this fails its read with ERROR_MORE_DATA, which ReadMessages treats like
// any failed read: it ends the connection.
constexpr DWORD kReadSize = 64 * 1024;
// Per client, not per Send: four stalled clients can hold one call for 20 seconds.
constexpr DWORD kSendWaitMs = 5000;

}  // namespace

PipeServer::PipeServer(std::string reference, Options options, MessageHandler onMessage)
    : reference_(std::move(reference)), options_(options), onMessage_(std::move(onMessage)) {
  // Manual reset, because one SetEvent must release every serving thread and stay set for later
  // checks.
  stopEvent_ =
      CreateEventA(/*attributes=*/nullptr, /*manualReset=*/TRUE, /*initialState=*/FALSE, nullptr);
  for (HANDLE& event : readingOn_) {
    event =
        CreateEventA(/*attributes=*/nullptr, /*manualReset=*/TRUE, /*initialState=*/TRUE, nullptr);
  }
}

PipeServer::~PipeServer() {
  // The serving threads wait on the events closed below, so they have to be joined first.
  Stop();
  CloseHandle(stopEvent_);
  for (HANDLE event : readingOn_) CloseHandle(event);
}

std::string PipeServer::PipeName(int pipe) const {
  std::string name = "\\\\.\\pipe\\" + reference_;
  if (pipe != kControl) name += "\\PIPE0" + std::to_string(pipe);
  return name;
}

bool PipeServer::Start() {
  // Makes Start a restart as well. Stop leaves stopEvent_ set, so it must be reset before new
  // threads look at it.
  Stop();
  ResetEvent(stopEvent_);
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    for (int pipe = 0; pipe < kPipeNames; ++pipe) {
      connected_[pipe] = 0;
      accepted_[pipe] = 0;
      received_[pipe].clear();
    }
  }
  for (int pipe = 0; pipe < kPipeNames; ++pipe) {
    std::string name = PipeName(pipe);
    for (int i = 0; i < options_.instances; ++i) {
      auto instance = std::make_unique<Instance>();
      instance->pipe = pipe;
      // The first instance claims the name, so two servers never share one.
      DWORD openMode =
          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
      instance->handle = CreateNamedPipeA(
          name.c_str(), openMode, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
          PIPE_UNLIMITED_INSTANCES, options_.bufferSize, options_.bufferSize,
          /*defaultTimeout=*/0, /*attributes=*/nullptr);
      instance->ioEvent =
          CreateEventA(nullptr, /*manualReset=*/TRUE, /*initialState=*/FALSE, nullptr);
      instance->writeEvent =
          CreateEventA(nullptr, /*manualReset=*/TRUE, /*initialState=*/FALSE, nullptr);
      bool made =
          instance->handle != INVALID_HANDLE_VALUE && instance->ioEvent && instance->writeEvent;
      // Stored before the check, so that the Stop below also closes the handles of a half-made
      // instance.
      instances_.push_back(std::move(instance));
      if (!made) {
        Stop();
        return false;
      }
    }
  }
  // No thread runs until all instances exist, so a failed Start never has to break off a client
  // being served. The unique_ptr keeps each Instance at a fixed address for its thread.
  for (auto& instance : instances_) {
    Instance* serving = instance.get();
    instance->thread = std::thread([this, serving] { Serve(*serving); });
  }
  return true;
}

void PipeServer::Stop() {
  SetEvent(stopEvent_);
  for (auto& instance : instances_) {
    // Instances from a failed Start have no thread yet, hence the joinable check.
    if (instance->thread.joinable()) instance->thread.join();
  }
  // Closing, not DisconnectNamedPipe: clients then read ERROR_BROKEN_PIPE,
  // as from an adapter that has gone.
  for (auto& instance : instances_) {
    if (instance->handle != INVALID_HANDLE_VALUE) CloseHandle(instance->handle);
    if (instance->ioEvent != nullptr) CloseHandle(instance->ioEvent);
    if (instance->writeEvent != nullptr) CloseHandle(instance->writeEvent);
  }
  instances_.clear();
  std::lock_guard<std::mutex> guard(stateLock_);
  // accepted_ and received_ keep their contents until the next Start, so they can be read after a
  // Stop.
  for (int& count : connected_) count = 0;
  stateChanged_.notify_all();
}

bool PipeServer::Stopping() const { return WaitForSingleObject(stopEvent_, 0) == WAIT_OBJECT_0; }

void PipeServer::Serve(Instance& instance) {
  while (!Stopping()) {
    Connection connection = Connect(instance);
    if (connection == Connection::kNone) continue;
    {
      std::lock_guard<std::mutex> guard(stateLock_);
      // Probes that have already left count as accepted too, but never as connected.
      ++accepted_[instance.pipe];
      stateChanged_.notify_all();
    }
    if (connection == Connection::kLeft) {
      // An instance cannot take another client until it has been disconnected from the last.
      DisconnectNamedPipe(instance.handle);
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(instance.writeLock);
      // Set before connected_ goes up, so whoever sees the count rise can Send at once.
      instance.connected = true;
    }
    {
      std::lock_guard<std::mutex> guard(stateLock_);
      ++connected_[instance.pipe];
      stateChanged_.notify_all();
    }
    ReadMessages(instance);
    {
      // Waits for a Send in progress on this instance, so the pipe is not disconnected in the
      // middle of its write.
      std::lock_guard<std::mutex> guard(instance.writeLock);
      instance.connected = false;
      // While stopping, the pipe stays connected for Stop to close, which gives clients the
      // broken-pipe error.
      if (!Stopping()) DisconnectNamedPipe(instance.handle);
    }
    std::lock_guard<std::mutex> guard(stateLock_);
    if (connected_[instance.pipe] > 0) --connected_[instance.pipe];
    stateChanged_.notify_all();
  }
}

// Waits for a client. A probe opens and closes at once, often before the
// connection has been taken: that is a client all the same (kLeft).
PipeServer::Connection PipeServer::Connect(Instance& instance) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = instance.ioEvent;
  ResetEvent(instance.ioEvent);
  if (ConnectNamedPipe(instance.handle, &overlapped)) return Connection::kConnected;
  DWORD error = GetLastError();
  // The client arrived before this call; no completion will follow, so waiting for one would hang.
  if (error == ERROR_PIPE_CONNECTED) return Connection::kConnected;
  if (error == ERROR_NO_DATA) return Connection::kLeft;
  if (error != ERROR_IO_PENDING) {
    // Do not spin on an instance that keeps failing.
    DisconnectNamedPipe(instance.handle);
    WaitForSingleObject(stopEvent_, 10);
    return Connection::kNone;
  }
  HANDLE waits[2] = {instance.ioEvent, stopEvent_};
  DWORD moved = 0;
  // With both events set the lower index wins, so a finished connection is still reported during a
  // stop.
  if (WaitForMultipleObjects(2, waits, /*waitAll=*/FALSE, INFINITE) != WAIT_OBJECT_0) {
    CancelIo(instance.handle);
    // Waits until the cancelled operation is over, because the system may write to overlapped, a
    // local variable, until then.
    GetOverlappedResult(instance.handle, &overlapped, &moved, /*wait=*/TRUE);
    return Connection::kNone;
  }
  return GetOverlappedResult(instance.handle, &overlapped, &moved, /*wait=*/FALSE)
             ? Connection::kConnected
             : Connection::kLeft;
}

void PipeServer::ReadMessages(Instance& instance) {
  std::vector<std::uint8_t> buffer(kReadSize);
  while (true) {
    HANDLE gate[2] = {stopEvent_, readingOn_[instance.pipe]};
    // stopEvent_ comes first, so a stop wins even while reading is on.
    if (WaitForMultipleObjects(2, gate, /*waitAll=*/FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return;
    OVERLAPPED overlapped{};
    overlapped.hEvent = instance.ioEvent;
    DWORD moved = 0;
    if (!ReadFile(instance.handle, buffer.data(), kReadSize, nullptr, &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING) return;
      HANDLE waits[2] = {instance.ioEvent, stopEvent_};
      if (WaitForMultipleObjects(2, waits, /*waitAll=*/FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIo(instance.handle);
        GetOverlappedResult(instance.handle, &overlapped, &moved, /*wait=*/TRUE);
        return;
      }
    }
    // Also fetches the byte count of a read that finished at once, as ReadFile was given no place
    // for it.
    if (!GetOverlappedResult(instance.handle, &overlapped, &moved, /*wait=*/FALSE)) return;
    // Runs before the message is recorded and outside stateLock_: once WaitForReceived sees a
    // message its handler has returned, and a handler may call Received itself.
    if (onMessage_) onMessage_(instance.pipe, buffer.data(), moved);
    std::lock_guard<std::mutex> guard(stateLock_);
    received_[instance.pipe].emplace_back(buffer.begin(), buffer.begin() + moved);
    stateChanged_.notify_all();
  }
}

bool PipeServer::Send(int pipe, const void* data, std::size_t size) {
  int delivered = 0;
  for (auto& instance : instances_) {
    if (instance->pipe != pipe) continue;
    // Held for the whole write, so Serve cannot disconnect this client meanwhile.
    std::lock_guard<std::mutex> guard(instance->writeLock);
    if (!instance->connected) continue;
    OVERLAPPED overlapped{};
    overlapped.hEvent = instance->writeEvent;
    DWORD moved = 0;
    bool written =
        WriteFile(instance->handle, data, static_cast<DWORD>(size), nullptr, &overlapped) ||
        GetLastError() == ERROR_IO_PENDING;
    if (written && WaitForSingleObject(instance->writeEvent, kSendWaitMs) != WAIT_OBJECT_0) {
      // Names this write alone, so the serving thread's pending read on the same handle goes on.
      CancelIoEx(instance->handle, &overlapped);
      GetOverlappedResult(instance->handle, &overlapped, &moved, /*wait=*/TRUE);
      written = false;
    }
    if (written && GetOverlappedResult(instance->handle, &overlapped, &moved, /*wait=*/FALSE))
      ++delivered;
  }
  // One delivery is enough: true can also mean that another client timed out.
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
  return connected_[pipe];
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

std::vector<PipeServer::Message> PipeServer::Received(int pipe) const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return received_[pipe];
}

bool PipeServer::WaitForReceived(int pipe, std::size_t count, DWORD timeoutMs) const {
  std::unique_lock<std::mutex> lock(stateLock_);
  return stateChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return received_[pipe].size() >= count; });
}

}  // namespace korlin::test::win32
