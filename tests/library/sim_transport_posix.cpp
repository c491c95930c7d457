/*
 * Publishes simulated adapters on POSIX under a fresh temporary directory, which the constructor
 * names in KORLIN_DEVICE_DIR and the destructor removes. Each adapter's link gets a subdirectory
 * there.
 */
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>

#include "sim_transport.h"

namespace korlin::test {

const bool SimTransport::kControlRequestReachesAdapter = true;

SimTransport::SimTransport() {
  std::string pattern = "/tmp/korlin-test-XXXXXX";
  // Fills in the X characters in place. On failure root_ stays empty and ok_ false, so the
  // destructor removes nothing.
  if (mkdtemp(pattern.data()) == nullptr) return;
  root_ = pattern;
  ok_ = setenv("KORLIN_DEVICE_DIR", root_.c_str(), 1) == 0;
}

SimTransport::~SimTransport() {
  if (root_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::unique_ptr<SimLink> SimTransport::NewLink(const std::string& name,
                                               sim::HostLinkModel& model) const {
  return std::make_unique<SimLink>(root_ + "/" + name, model);
}

void SimTransport::RemovePipe(SimLink& link, sim::PipeRole pipe) {
  char name[8];
  std::snprintf(name, sizeof name, "PIPE%02d", static_cast<int>(pipe));
  std::error_code ignored;
  // The role's number gives the file name: 2 becomes PIPE02.
  std::filesystem::remove(link.Directory() + "/" + name, ignored);
}

// The claim is an abstract socket of that name: free when it can be bound.
bool SimTransport::ClaimIsFree(std::uint32_t d) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The leading zero byte makes the name abstract. The length passed to bind leaves out the
  // terminator, which would count as part of the name: VEXKORLIN7 is 10 characters, plus 1 for the
  // zero byte.
  const int n = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "VEXKORLIN%u", d);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) == 0;
  // Closing gives the name back, so the probe does not become a claim itself.
  close(fd);
  return free;
}

}  // namespace korlin::test
