#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "host_system.h"

namespace korlin::test {

const bool HostSystem::kControlRequestReachesAdapter = true;

// The claim is an abstract socket of that name: free when it can be bound.
bool HostSystem::ClaimIsFree(std::uint32_t d) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const int n = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "VEXKORLIN%u", d);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) == 0;
  close(fd);
  return free;
}

}  // namespace korlin::test
