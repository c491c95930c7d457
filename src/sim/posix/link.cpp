// SPDX-License-Identifier: MIT

#include "sim/posix/link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device_directory/adapter_entries.h"
#include "device_directory/device_listing.h"
#include "device_directory/unix_address.h"
#include "sim/wire.h"

namespace korlin::sim {

namespace {

namespace monitor = device_directory::monitor;

using device_directory::kSocketNames;
constexpr int kMonitorRole = device_directory::kMonitorSocket;
constexpr const char* kDriverLine = "korlin-sim\n";
constexpr std::size_t kMaxMessage = 65536;

// The `driver` file naming this program, in the adapter's own directory.
void WriteDriverFile(const PrivateDirectory& directory) {
  const int fd = ::openat(directory.Fd(), device_directory::kDriverFileName,
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t ignored = ::write(fd, kDriverLine, std::strlen(kDriverLine));
  (void)ignored;
  ::close(fd);
}

// True when a listener answers at `name` in `directory`.
bool Answers(const PrivateDirectory& directory, const char* name) {
  return device_directory::SocketAnswers(directory.AddressOf(name));
}

// Made under a name of its own and given its name once it listens: a host
// that finds the socket can connect to it.
int Listen(const PrivateDirectory& directory, const char* name, std::string* error) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (error) *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const std::string unready = std::string(".") + name + ".new";
  directory.RemoveOwnSocket(unready);  // left by a process that died here
  if (!directory.Bind(fd, unready, error)) {
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 16) != 0 || !directory.Rename(unready, name, error)) {
    if (error && error->empty())
      *error = directory.Path() + "/" + name + ": " + std::strerror(errno);
    directory.RemoveOwnSocket(unready);
    ::close(fd);
    return -1;
  }
  return fd;
}

int PollOne(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? p.revents : 0;
  }
}

}  // namespace

struct PosixHostLink::Connection {
  Connection(int f, int r) : fd(f), role(r) {}
  ~Connection() { ::close(fd); }  // last owner closes: no descriptor reuse while in use
  const int fd;
  const int role;  // 0 control, 1 + pipe role, 5 monitor
  std::atomic<bool> closed{false};
  std::mutex monitorMutex;  // a monitor connection: one send at a time
  std::uint32_t lost = 0;   // monitor: messages its full socket did not take; monitorMutex
};

PosixHostLink::PosixHostLink(std::shared_ptr<const PrivateDirectory> root, std::string name,
                             HostLinkModel& model)
    : root_(std::move(root)),
      name_(std::move(name)),
      directory_(root_->Path() + "/" + name_),
      model_(model) {}

PosixHostLink::~PosixHostLink() { Unplug(); }

bool PosixHostLink::Published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

// Takes back what a publish that failed half-way made. Always false.
bool PosixHostLink::Unpublish(PrivateDirectory& own, bool made) {
  for (int& fd : listeners_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  for (const char* name : kSocketNames) own.RemoveOwnSocket(name);
  ::unlinkat(own.Fd(), device_directory::kDriverFileName, 0);
  if (made) root_->RemoveSubdirectory(name_, own);
  return false;
}

bool PosixHostLink::Publish(std::string* error) {
  std::lock_guard life(lifecycleMutex_);
  {
    std::lock_guard lock(mutex_);
    if (published_) return true;
  }
  bool made = false;
  std::unique_ptr<PrivateDirectory> own = root_->Subdirectory(name_, &made, error);
  if (!own) return false;
  if (own->HoldsOwnSocket("control") && Answers(*own, "control")) {
    if (error) *error = directory_ + " is served by another process";
    return false;
  }
  // Sockets a process of this user left when it died.
  for (const char* name : kSocketNames) own->RemoveOwnSocket(name);
  ::unlinkat(own->Fd(), device_directory::kDriverFileName, 0);
  // The pipes and the monitor first, then the driver's name: an adapter is
  // present once `control` exists.
  const int order[6] = {1, 2, 3, 4, kMonitorRole, 0};
  for (int i : order) {
    if (i == 0) WriteDriverFile(*own);
    listeners_[i] = Listen(*own, kSocketNames[i], error);
    if (listeners_[i] < 0) return Unpublish(*own, made);
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return Unpublish(*own, made);
  }
  own_ = std::move(own);
  madeDirectory_ = made;
  {
    std::lock_guard lock(mutex_);
    published_ = true;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void PosixHostLink::Unplug() {
  std::lock_guard life(lifecycleMutex_);
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    if (!published_) return;
    published_ = false;
    connections.swap(connections_);
    workers.swap(workers_);
    current_.fill(nullptr);
  }
  // Gone from discovery first, then every transfer fails.
  for (const char* name : kSocketNames) own_->RemoveOwnSocket(name);
  ::unlinkat(own_->Fd(), device_directory::kDriverFileName, 0);
  if (madeDirectory_) root_->RemoveSubdirectory(name_, *own_);
  const char byte = 1;
  while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  for (auto& c : connections) {
    c->closed.store(true);
    ::shutdown(c->fd, SHUT_RDWR);
  }
  acceptor_.join();
  {
    // Connections accepted while we were shutting the others down.
    std::lock_guard lock(mutex_);
    for (auto& c : connections_) {
      c->closed.store(true);
      ::shutdown(c->fd, SHUT_RDWR);
    }
    connections_.clear();
    for (auto& w : workers_) workers.push_back(std::move(w));
    workers_.clear();
  }
  for (auto& w : workers) w.thread.join();
  for (int& fd : listeners_) {
    ::close(fd);
    fd = -1;
  }
  ::close(wake_[0]);
  ::close(wake_[1]);
  wake_[0] = wake_[1] = -1;
  {
    std::lock_guard lock(mutex_);
    claim_ = {};  // its holder's connection went with the others
  }
  own_.reset();
}

void PosixHostLink::Replug() { Publish(nullptr); }

int PosixHostLink::Connections(PipeRole pipe) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(
      connections_.begin(), connections_.end(),
      [&](const auto& c) { return c->role == 1 + static_cast<int>(pipe) && !c->closed.load(); }));
}

void PosixHostLink::Withdraw(PipeRole pipe) {
  std::lock_guard life(lifecycleMutex_);
  if (own_) own_->RemoveOwnSocket(kSocketNames[1 + static_cast<int>(pipe)]);
}

void PosixHostLink::ReapWorkers() {
  std::lock_guard lock(mutex_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [](const auto& c) { return c->closed.load(); }),
                     connections_.end());
}

bool PosixHostLink::PipeHeld(int role) {
  bool held = false;
  for (const auto& c : connections_) {
    if (c->role != role || c->closed.load()) continue;
    // A host that has just closed its end (a close before a reopen) may not
    // have been seen by its serving thread yet.
    if (PollOne(c->fd, 0, 0) & (POLLHUP | POLLERR)) {
      c->closed.store(true);
      ::shutdown(c->fd, SHUT_RDWR);
    } else {
      held = true;
    }
  }
  return held;
}

void PosixHostLink::AcceptLoop() {
  pollfd fds[7];
  for (int i = 0; i < 6; ++i) fds[i] = {listeners_[i], POLLIN, 0};
  fds[6] = {wake_[0], POLLIN, 0};
  for (;;) {
    for (auto& f : fds) f.revents = 0;
    if (::poll(fds, 7, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[6].revents) return;
    ReapWorkers();
    for (int i = 0; i < 6; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const int fd = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto c = std::make_shared<Connection>(fd, i);
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::lock_guard lock(mutex_);
      if (!published_) continue;  // c closes the descriptor
      if (i > 0 && i < kMonitorRole) {
        if (claim_.Settle()) ClosePipes();
        // Only the claim's holder, one connection per pipe: c closes the
        // others at once.
        if (!claim_.AdmitsPipe(fd) || PipeHeld(i)) continue;
      }
      if (i == 1 || i == 3) {
        current_[i - 1] = c;  // PIPE00 or PIPE02: the host reads
        hostConnected_.notify_all();
      }
      connections_.push_back(c);
      workers_.push_back(Worker{std::thread([this, c, done] {
                                  Serve(c);
                                  c->closed.store(true);
                                  done->store(true);
                                }),
                                done});
    }
  }
}

void PosixHostLink::Serve(std::shared_ptr<Connection> c) {
  std::vector<std::uint8_t> buffer(kMaxMessage);
  const int role = c->role;
  const PipeRole pipe = static_cast<PipeRole>(role > 0 ? role - 1 : 0);
  const bool fromHost =
      role == 0 ||
      (role < kMonitorRole && (pipe == PipeRole::kCommands || pipe == PipeRole::kFramesOut));
  for (;;) {
    if (c->closed.load()) break;
    if (fromHost && role != 0 && model_.IsStalled(pipe)) {
      // Take nothing: the host's writes pend until the stall ends.
      if (PollOne(c->fd, 0, 5) & (POLLHUP | POLLERR)) break;
      continue;
    }
    const int ev = PollOne(c->fd, POLLIN, -1);
    if (!(ev & (POLLIN | POLLHUP | POLLERR))) continue;
    if (fromHost && role != 0 && model_.IsStalled(pipe) && !(ev & (POLLHUP | POLLERR))) continue;
    const ssize_t n = ::recv(c->fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the host closed it
    if (role == 0) {
      if (n >= 4) AnswerControl(*c, GetLe32(buffer.data()));
    } else if (fromHost) {
      if (pipe == PipeRole::kFramesOut) Monitor(pipe, buffer.data(), static_cast<std::size_t>(n));
      model_.OnHostMessage(pipe, buffer.data(), static_cast<std::size_t>(n));
    }
    // Anything a host writes on an adapter-to-host pipe or the monitor is ignored.
  }
  std::lock_guard lock(mutex_);
  if (role == 1 || role == 3) {
    if (current_[role - 1] == c) current_[role - 1] = nullptr;
  }
  if (role == 0 && claim_.Release(c->fd)) ClosePipes();
}

void PosixHostLink::AnswerControl(Connection& c, std::uint32_t code) {
  std::uint8_t answer[device_directory::kClaimAnswerSize];
  std::size_t size;
  {
    std::lock_guard lock(mutex_);
    if (claim_.Settle()) ClosePipes();
    size = claim_.Answer(c.fd, code, answer);
  }
  if (size == 0) {
    PutLe32(answer, model_.OnControlRequest(code));
    size = 4;
  }
  ::send(c.fd, answer, size, MSG_NOSIGNAL);
}

void PosixHostLink::ClosePipes() {
  for (const auto& c : connections_) {
    if (c->role < 1 || c->role >= kMonitorRole || c->closed.load()) continue;
    c->closed.store(true);
    ::shutdown(c->fd, SHUT_RDWR);
  }
  current_.fill(nullptr);
}

bool PosixHostLink::Send(PipeRole pipe, const std::uint8_t* data, std::size_t size) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mutex_);
    c = current_[static_cast<int>(pipe) & 3];
  }
  if (!c) return false;
  for (;;) {
    if (c->closed.load()) return false;
    const ssize_t n = ::send(c->fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      if (pipe == PipeRole::kFramesIn) Monitor(pipe, data, size);
      return static_cast<std::size_t>(n) == size;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    PollOne(c->fd, POLLOUT, 100);
  }
}

void PosixHostLink::Monitor(PipeRole pipe, const std::uint8_t* data, std::size_t size) {
  std::vector<std::shared_ptr<Connection>> observers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& c : connections_) {
      if (c->role == kMonitorRole && !c->closed.load()) observers.push_back(c);
    }
  }
  if (observers.empty()) return;
  const std::uint64_t timeNs = monitor::NowNs();
  const std::uint8_t role = pipe == PipeRole::kFramesIn ? monitor::kFramesIn : monitor::kFramesOut;
  for (const auto& c : observers) {
    // Sends to one observer run one at a time (the sending threads of two
    // pipes may meet here), so its count of lost messages stays whole.
    std::lock_guard lock(c->monitorMutex);
    monitor::SendRecord(c->fd, role, timeNs, data, size, &c->lost);
  }
}

std::string ResolveDeviceRoot(const std::string& explicitRoot) {
  return explicitRoot.empty() ? device_directory::DeviceRoot() : explicitRoot;
}

bool PosixHostLink::WaitForHost(std::chrono::milliseconds timeout) const {
  // A host that closed its pipes to reopen them may still be `current_`
  // until its serving threads notice: only its new connections count.
  const auto live = [](const std::shared_ptr<Connection>& c) {
    return c != nullptr && !c->closed.load() && !(PollOne(c->fd, 0, 0) & (POLLHUP | POLLERR));
  };
  std::unique_lock lock(mutex_);
  return hostConnected_.wait_for(lock, timeout, [&] {
    return live(current_[static_cast<int>(PipeRole::kResponses)]) &&
           live(current_[static_cast<int>(PipeRole::kFramesIn)]);
  });
}

}  // namespace korlin::sim
