// SPDX-License-Identifier: MIT
// korlin-claim-program: another program for the claim tests, started by
// them (tests/support/posix/program.h), that talks with the test in single
// bytes on its standard input and output. A program of its own, not a fork
// of the test: a forked copy of a threaded process can inherit a lock that a
// thread of the test held (the sanitizers' allocators have such locks), and
// then never gets it.
//
//   open          on 'g' opens device 0 and writes '1' or '0'; on 'c', an
//                 open device starts channel 0 ('w' when that works, 'x'
//                 otherwise) and is closed; then the program ends
//   connect PATH  connects to the SOCK_SEQPACKET socket PATH and writes 'y'
//                 ('n' when it cannot), then 'c' once the other end closed
//                 the connection or 'o' when a message came (within 3 s)
//   fork          on 'g' opens device 0 ('x' when that fails), forks a
//                 child that keeps copies of every descriptor until the
//                 program ends, closes device 0, opens it again and writes
//                 '1' or '0'; then the program ends
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "korlin.h"

namespace {

void Say(char c) {
  if (::write(1, &c, 1) != 1) ::_exit(3);
}

char Heard() {
  char c = 0;
  return ::read(0, &c, 1) == 1 ? c : 0;
}

int Open() {
  if (Heard() != 'g') return 1;
  const bool opened = VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0) == 1;
  Say(opened ? '1' : '0');
  if (Heard() != 'c' || !opened) return 0;
  Say(VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0) == 1 ? 'w' : 'x');
  VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0);
  return 0;
}

// The child only waits: a forked copy of a threaded process calls nothing
// that might take a lock another thread held at the fork.
int ForkThenReopen() {
  if (Heard() != 'g') return 1;
  if (VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0) != 1) {
    Say('x');
    return 0;
  }
  int hold[2];
  if (::pipe(hold) != 0) return 3;
  const pid_t child = ::fork();
  if (child < 0) return 3;
  if (child == 0) {
    ::close(hold[1]);
    char byte;
    while (::read(hold[0], &byte, 1) != 0) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);
  VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0);
  const bool reopened = VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0) == 1;
  Say(reopened ? '1' : '0');
  if (reopened) VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0);
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
  return 0;
}

int Connect(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Say('n');
    return 0;
  }
  Say('y');
  pollfd ready{fd, POLLIN, 0};
  char byte;
  const bool closed = ::poll(&ready, 1, 3000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
  Say(closed ? 'c' : 'o');
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "open") == 0) return Open();
  if (argc == 3 && std::strcmp(argv[1], "connect") == 0) return Connect(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "fork") == 0) return ForkThenReopen();
  std::fputs("usage: korlin-claim-program open | connect PATH | fork\n", stderr);
  return 2;
}
