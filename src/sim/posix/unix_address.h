// The address of a Unix-domain socket at a path.
#ifndef KORLIN_SIM_POSIX_UNIX_ADDRESS_H_
#define KORLIN_SIM_POSIX_UNIX_ADDRESS_H_

#include <sys/un.h>

#include <cstring>
#include <string>

namespace korlin::sim {

// False when the path does not fit a sockaddr_un.
inline bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace korlin::sim

#endif  // KORLIN_SIM_POSIX_UNIX_ADDRESS_H_
