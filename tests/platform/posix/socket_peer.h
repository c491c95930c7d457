// SPDX-License-Identifier: MIT
// The driver's end of the device directory for tests and benchmarks: a
// temporary device root, listening SEQPACKET sockets, and message helpers
// on the accepted connections.
#ifndef KORLIN_TESTS_PLATFORM_POSIX_SOCKET_PEER_H_
#define KORLIN_TESTS_PLATFORM_POSIX_SOCKET_PEER_H_

#include <ftw.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace korlin::testing {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A directory under $TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/korlin-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    ::nftw(
        path_.c_str(),
        [](const char* path, const struct stat*, int, FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Makes a subdirectory and gives its full path.
  std::string Make(const std::string& relative) const {
    const std::string full = path_ + "/" + relative;
    ::mkdir(full.c_str(), 0700);
    return full;
  }

 private:
  std::string path_;
};

// A listening socket at a path; a path of the full sun_path size is bound
// without a terminating NUL, as the kernel allows.
class Listener {
 public:
  explicit Listener(std::string path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() > sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path_.data(), path_.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() +
                                               (path_.size() < sizeof address.sun_path));
    Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd.get(), 16) != 0) {
      return;
    }
    fd_ = std::move(fd);
  }
  ~Listener() {
    if (fd_.valid()) ::unlink(path_.c_str());
  }

  bool valid() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

  // The next connection, or an invalid Fd when none came within the time.
  Fd Accept(int timeoutMs = 5000) const {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) != 1) return Fd();
    return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

  // Stops listening but leaves the socket file, as a driver that died does.
  void CloseLeavingFile() { fd_.Reset(); }

  // Fills the backlog with connections nobody accepts, as a driver stopped
  // with SIGSTOP leaves it: a further connect finds no room.
  void FillBacklog() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.data(), std::min(path_.size(), sizeof address.sun_path));
    for (int i = 0; i < 1000; ++i) {
      Fd waiting(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(waiting.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0) {
        return;
      }
      waiting_.push_back(std::move(waiting));
    }
  }

 private:
  std::string path_;
  Fd fd_;
  std::vector<Fd> waiting_;
};

// An adapter directory whose driver hangs: its five sockets listen, with
// full backlogs, and nothing is ever accepted or answered.
class HungAdapter {
 public:
  explicit HungAdapter(const std::string& directory) {
    ::mkdir(directory.c_str(), 0700);
    for (const char* name : {"control", "PIPE00", "PIPE01", "PIPE02", "PIPE03"}) {
      listeners_.push_back(std::make_unique<Listener>(directory + "/" + name));
      listeners_.back()->FillBacklog();
    }
  }

 private:
  std::vector<std::unique_ptr<Listener>> listeners_;
};

inline bool SendMessage(int fd, const void* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// The next message, cut to `size`: its length, 0 when the peer has closed,
// -1 when nothing came within the time.
inline ssize_t ReceiveMessage(int fd, void* data, std::size_t size, int timeoutMs = 5000) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, timeoutMs) != 1) return -1;
  return ::recv(fd, data, size, 0);
}

}  // namespace korlin::testing

#endif  // KORLIN_TESTS_PLATFORM_POSIX_SOCKET_PEER_H_
