// Another program for a test, as a forked child that runs a function and
// talks with the test in single bytes; it stands for a second program, or,
// after a setuid of its own, for another user. The child leaves with _exit,
// so nothing of the test's own state is taken down twice.
#ifndef KORLIN_TESTS_SUPPORT_POSIX_FORKED_CHILD_H_
#define KORLIN_TESTS_SUPPORT_POSIX_FORKED_CHILD_H_

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace korlin::test {

// The two ends of the child's talk: one byte at a time, 0 when the other
// side has gone or nothing came within the time.
class ByteLink {
 public:
  ByteLink(int in, int out) : in_(in), out_(out) {}
  void Send(char c) const {
    if (::write(out_, &c, 1) != 1) return;
  }
  char Receive(int timeoutMs = 10000) const {
    pollfd ready{in_, POLLIN, 0};
    char c = 0;
    if (::poll(&ready, 1, timeoutMs) != 1 || ::read(in_, &c, 1) != 1) return 0;
    return c;
  }

 private:
  int in_;
  int out_;
};

class ForkedChild {
 public:
  // Runs body(ByteLink&) in the child, which then leaves with status 0.
  template <class Body>
  explicit ForkedChild(Body body) {
    int up[2], down[2];
    if (::pipe(up) != 0) return;
    if (::pipe(down) != 0) {
      ::close(up[0]);
      ::close(up[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      ByteLink link(down[0], up[1]);
      body(link);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    link_ = ByteLink(up[0], down[1]);
    fds_[0] = up[0];
    fds_[1] = down[1];
  }
  ~ForkedChild() {
    Kill();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Send(char c) const { link_.Send(c); }
  char Receive(int timeoutMs = 10000) const { return link_.Receive(timeoutMs); }
  // Waits for the child's end: its exit status, or -1.
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(std::exchange(pid_, -1), &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  ByteLink link_{-1, -1};
  int fds_[2] = {-1, -1};
};

}  // namespace korlin::test

#endif  // KORLIN_TESTS_SUPPORT_POSIX_FORKED_CHILD_H_
