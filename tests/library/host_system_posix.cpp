#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "device_directory/device_claims.h"
#include "tests/library/host_system.h"

namespace korlin::test {

// korlin-usbd answers the control request itself.
#if defined(KORLIN_TESTS_OVER_USB)
const bool HostSystem::kControlRequestReachesAdapter = false;
#else
const bool HostSystem::kControlRequestReachesAdapter = true;
#endif

// The claim is a lock on a file of the caller's claim directory: free when
// there is no such file or its lock can be had.
bool HostSystem::ClaimIsFree(std::uint32_t d) {
  const std::string file =
      device_directory::ClaimFileName(("VEXKORLIN" + std::to_string(d)).c_str());
  const int directory = device_directory::OpenClaimDirectory();
  if (directory < 0 || file.empty()) return false;
  const int fd = ::openat(directory, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(directory);
  if (fd < 0) return true;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  const bool free = ::fcntl(fd, F_OFD_GETLK, &whole) == 0 && whole.l_type == F_UNLCK;
  ::close(fd);
  return free;
}

}  // namespace korlin::test
