// SPDX-License-Identifier: MIT
// A dbus-daemon of the test's own, on a socket in a temporary directory, that
// the library takes for the system bus.
#ifndef KORLIN_TESTS_POWER_POSIX_PRIVATE_BUS_H_
#define KORLIN_TESTS_POWER_POSIX_PRIVATE_BUS_H_

#include <sys/types.h>

#include <string>

namespace korlin::test {

class PrivateBus {
 public:
  PrivateBus() = default;
  ~PrivateBus();  // stops the daemon, removes the directory, unsets the address
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Starts the daemon and sets DBUS_SYSTEM_BUS_ADDRESS to its address.
  bool Start();

  // Stops the daemon, which breaks every connection, and starts a new one at
  // the same address.
  bool Restart();

  // A directory that is removed with this object, for other sockets.
  const std::string& Directory() const { return directory_; }

 private:
  bool Spawn();
  void Stop();

  std::string directory_;
  pid_t daemon_ = -1;
};

}  // namespace korlin::test

#endif  // KORLIN_TESTS_POWER_POSIX_PRIVATE_BUS_H_
