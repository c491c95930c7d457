// SPDX-License-Identifier: MIT
// A host's end of one of an adapter directory's sockets, as the tests open it.
#ifndef KORLIN_TESTS_USBD_SEQPACKET_CLIENT_H_
#define KORLIN_TESTS_USBD_SEQPACKET_CLIENT_H_

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace korlin::test {

// A blocking SOCK_SEQPACKET connection to `path`; -1 when nobody listens.
inline int ConnectSeqpacket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace korlin::test

#endif  // KORLIN_TESTS_USBD_SEQPACKET_CLIENT_H_
