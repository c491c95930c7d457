// SPDX-License-Identifier: MIT

#include "tests/power/posix/private_bus.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace korlin::test {

bool PrivateBus::Start() {
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp then replaces the X's in place, so
  // pattern ends up holding the real path.
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/korlin-bus-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  directory_ = pattern;

  const std::string config = directory_ + "/bus.conf";
  {
    // The enclosing block closes the stream, and so flushes it, before Spawn lets the daemon read
    // the file.
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path="
        << directory_ << "/system_bus_socket</listen>\n"
        << "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
    if (!out) return false;
  }

  // The address without the daemon's guid, so that it stays the same
  // across a restart.
  if (!Spawn()) return false;
  const std::string address = "unix:path=" + directory_ + "/system_bus_socket";
  return ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1) == 0;
}

bool PrivateBus::Spawn() {
  // Both ends are close-on-exec; the daemon keeps only the copy made on its standard output.
  int address[2];
  if (::pipe2(address, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, address[1], STDOUT_FILENO);
  // It warns of limits it may not raise in a container; nothing to see.
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string configArgument = "--config-file=" + directory_ + "/bus.conf";
  char* argv[] = {const_cast<char*>("dbus-daemon"),
                  const_cast<char*>("--nofork"),
                  const_cast<char*>("--nopidfile"),
                  const_cast<char*>("--nosyslog"),
                  const_cast<char*>("--print-address"),
                  const_cast<char*>(configArgument.c_str()),
                  nullptr};
  const int spawned = ::posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(address[1]);
  if (spawned != 0) {
    // Keeps Stop from signalling or waiting for a process that was never started.
    daemon_ = -1;
    ::close(address[0]);
    return false;
  }
  // The daemon prints its address once it listens.
  std::string line;
  // Our write end is already closed, so a daemon that exits without printing gives end of file and
  // an empty line, hence false, instead of a read that blocks forever.
  char c;
  while (::read(address[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(address[0]);
  return !line.empty();
}

void PrivateBus::Stop() {
  // kill with -1 or 0 would signal a whole set of processes rather than one daemon.
  if (daemon_ <= 0) return;
  ::kill(daemon_, SIGTERM);
  int status;
  // Waiting again after an interrupted call ensures the daemon is reaped before Restart reuses its
  // socket path or the destructor removes the directory.
  while (::waitpid(daemon_, &status, 0) < 0 && errno == EINTR) {
  }
  daemon_ = -1;
}

// Needs an earlier successful Start: it reuses that directory, its configuration and the address
// already in the environment.
bool PrivateBus::Restart() {
  Stop();
  ::unlink((directory_ + "/system_bus_socket").c_str());
  return Spawn();
}

PrivateBus::~PrivateBus() {
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  Stop();
  if (!directory_.empty()) {
    // With an error code the removal reports failure there instead of throwing a filesystem error
    // out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

}  // namespace korlin::test
