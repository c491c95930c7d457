// SPDX-License-Identifier: MIT
// Unix-domain socket addresses, and whether a process serves one: shared by
// the drivers that publish adapter directories.
#ifndef KORLIN_DEVICE_DIRECTORY_UNIX_ADDRESS_H_
#define KORLIN_DEVICE_DIRECTORY_UNIX_ADDRESS_H_

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korlin::device_directory {

// False when the path does not fit a sockaddr_un.
inline bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// True when a process listens on the SOCK_SEQPACKET socket at `path`: it
// accepts, or its backlog is full (a process that has stopped accepting
// still holds the socket). Never waits.
inline bool SocketAnswers(const std::string& path) {
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
                       errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return answers;
}

}  // namespace korlin::device_directory

#endif  // KORLIN_DEVICE_DIRECTORY_UNIX_ADDRESS_H_
