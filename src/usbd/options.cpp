// SPDX-License-Identifier: MIT

#include "usbd/options.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "device_directory/device_listing.h"
#include "korlin_version.h"
#include "usbd/usb_libusb.h"

namespace korlin::usbd {

// Turns the command line, the configuration file and the environment into the daemon's settings,
// then runs the daemon until a signal stops it. ParseCommandLine gathers problems instead of
// ending at the first; RunUsbd adds the group check, prints them and returns 2 before any USB or
// socket work begins. From there the order matters: the stop signals are blocked and turned into a
// descriptor before libusb and the daemon are set up, so a stop request is one more event in the
// loop and the cleanup runs as ordinary code.
const char* const kUsage =
    "usage: korlin-usbd [--device VID:PID[:INTERFACE]]... [--config FILE] [--dir DIR]\n"
    "                   [--group NAME|GID] [--endpoints IN,OUT,IN,OUT] [--verbose]\n"
    "\n"
    "Publishes every configured USB-to-CAN adapter as an adapter directory in the\n"
    "device root, named after its USB port (usb-1-1.2), and relays its pipes to\n"
    "the adapter's bulk endpoints until SIGTERM (or SIGINT, SIGHUP, SIGQUIT,\n"
    "SIGUSR1, SIGUSR2); then removes them.\n"
    "\n"
    "  --device VID:PID[:N]  an adapter's USB ids in hexadecimal, interface N\n"
    "                        (default 0); repeatable\n"
    "  --config FILE         lines `device VID:PID [interface N]`, # comments\n"
    "                        (default /etc/korlin/usbd.conf, when it exists)\n"
    "  --dir DIR             device root (default $KORLIN_DEVICE_DIR, else /run/korlin)\n"
    "  --group NAME|GID      group of the directories (0750) and sockets (0660);\n"
    "                        default the daemon's own; the daemon must be in it\n"
    "  --endpoints LIST      the endpoint addresses of PIPE00 to PIPE03, such as\n"
    "                        0x81,0x01,0x82,0x02 (default: descriptor order)\n"
    "  --verbose             a line per transfer\n"
    "  --help                this text\n"
    "  --version             the version\n"
    "\n"
    "The control request of an open is answered 0 and does nothing else.\n";

namespace {

// A configuration file's text; false and `error` when it cannot be read or
// is not a file (a directory opens, and reads as nothing).
bool ReadFile(const std::string& path, std::string* text, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // A failed open skips fstat, so errno belongs to whichever call failed, and the message is built
  // before close can change it.
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = path + ": is a directory, not a configuration file";
    ::close(fd);
    return false;
  }
  char buffer[4096];
  ssize_t n;
  // An interrupted read goes round again with n below 0, which the test inside keeps away from
  // append. The loop ends with n at 0 at the end of the file, or below 0 on an error, and the
  // result is read from that.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text->append(buffer, static_cast<std::size_t>(n));
  }
  if (n < 0) *error = path + ": " + std::strerror(errno);
  ::close(fd);
  return n == 0;
}

// A group by name, else by number.
bool FindGroup(const std::string& text, gid_t* gid) {
  // The name is tried first, so a group whose name is all digits wins over the number it spells.
  if (const group* g = ::getgrnam(text.c_str())) {
    *gid = g->gr_gid;
    return true;
  }
  // Ten digits are enough for the largest 32-bit id, 4294967295. Digits only also keeps out the
  // signs and blanks that strtoul would accept.
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  // The all-ones id means "leave unchanged" to chown and "no group asked for" in GroupProblem, so
  // it cannot be named; 4294967294 still can.
  if (v >= static_cast<unsigned long>(static_cast<gid_t>(-1))) return false;
  *gid = static_cast<gid_t>(v);
  return true;
}

std::string GroupName(gid_t gid) {
  const group* g = ::getgrgid(gid);
  return g != nullptr ? std::string(g->gr_name) : std::to_string(gid);
}

std::string UserName(uid_t uid) {
  const passwd* p = ::getpwuid(uid);
  return p != nullptr ? std::string(p->pw_name) : std::to_string(uid);
}

// Adds to what `order` already holds and wants exactly kPipeCount addresses at the end, so a
// second --endpoints is refused and does not replace the first.
bool ParseEndpoints(const std::string& text, std::vector<std::uint8_t>* order) {
  std::istringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    char* end = nullptr;
    errno = 0;
    // Base 0 takes 0x81, 129 and 0201 as the same address. A "-1" wraps to a huge value and fails
    // the range check below.
    const unsigned long v = std::strtoul(item.c_str(), &end, 0);
    // An empty item has to be tested by itself: strtoul leaves nothing unread there either, so
    // `end` would look right.
    if (item.empty() || *end != '\0' || errno != 0 || v > 0xFF) return false;
    // Two pipes on one endpoint would share its transfers.
    if (std::find(order->begin(), order->end(), v) != order->end()) return false;
    order->push_back(static_cast<std::uint8_t>(v));
  }
  return order->size() == kPipeCount;
}

}  // namespace

// A problem is noted and the scan goes on, so one run shows them all. `out` may be partly filled
// when this returns false, and RunUsbd still looks at its help and version.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* out,
                      std::vector<std::string>* errors) {
  std::string config;
  bool configGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves `i` past the value, so the value is not read as an option too: `--dir --verbose` makes
    // "--verbose" the directory.
    auto value = [&](std::string* v) {
      if (i + 1 >= args.size()) {
        errors->push_back(a + " needs a value");
        return false;
      }
      *v = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      out->help = true;
    } else if (a == "--version") {
      out->version = true;
    } else if (a == "--verbose" || a == "-v") {
      out->verbose = true;
    } else if (a == "--device") {
      DeviceMatch match;
      std::string error;
      if (!value(&v)) continue;
      if (ParseDeviceMatch(v, &match, &error)) {
        out->daemon.devices.push_back(match);
      } else {
        errors->push_back("--device: " + error);
      }
    } else if (a == "--config") {
      if (value(&config)) configGiven = true;
    } else if (a == "--dir") {
      if (value(&v)) out->daemon.root = v;
    } else if (a == "--group") {
      if (!value(&v)) continue;
      if (!FindGroup(v, &out->daemon.group)) {
        errors->push_back("--group: no group \"" + v + "\" (a group name or number)");
      }
    } else if (a == "--endpoints") {
      if (value(&v) && !ParseEndpoints(v, &out->daemon.endpointOrder)) {
        errors->push_back("--endpoints: \"" + v + "\" is not four different endpoint addresses");
      }
    } else {
      errors->push_back("unknown argument \"" + a + "\" (see --help)");
    }
  }
  // Help and version need no configuration file, so a broken one cannot get in their way.
  if (out->help || out->version) return true;
  if (!configGiven) config = kDefaultConfig;
  std::string text, error;
  // Only the default file may be absent. One named by --config goes to ReadFile in any case, which
  // reports it when it is missing.
  if (!configGiven && ::access(config.c_str(), F_OK) != 0) {
    // No configuration file: the command line names the devices.
  } else if (ReadFile(config, &text, &error)) {
    for (const DeviceMatch& match : ParseConfig(text, config, errors)) {
      out->daemon.devices.push_back(match);
    }
  } else {
    errors->push_back(error);
  }
  // An empty --dir value counts as none given.
  if (out->daemon.root.empty()) out->daemon.root = device_directory::DeviceRoot();
  // Said only when nothing else went wrong: after an unreadable file or a mistyped --device, this
  // message would hide the real cause.
  if (errors->empty() && out->daemon.devices.empty()) {
    errors->push_back("no device named: give --device VID:PID or `device VID:PID` lines in " +
                      config);
  }
  return errors->empty();
}

std::string GroupProblem(gid_t group, uid_t euid, gid_t egid,
                         const std::vector<gid_t>& supplementary) {
  // The rule chown applies: root may give a file to any group, another user only to its effective
  // or supplementary groups.
  if (group == static_cast<gid_t>(-1) || euid == 0 || group == egid ||
      std::find(supplementary.begin(), supplementary.end(), group) != supplementary.end()) {
    return "";
  }
  return "--group " + GroupName(group) + ": the daemon's user " + UserName(euid) +
         " is not a member of group " + GroupName(group) +
         ", so it cannot give it the adapter directories (add it, or run as root)";
}

namespace {

// The open-files limit as high as the system lets this process raise it:
// each adapter takes a dozen descriptors and each client one.
void RaiseDescriptorLimit() {
  rlimit limit{};
  // Raising the soft limit up to the hard one needs no privilege. If it fails the old limit stays,
  // and AdapterRelay::NearDescriptorLimit reads whatever limit is in force.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int RunUsbd(int argc, char** argv) {
  CommandLine command;
  std::vector<std::string> errors;
  const bool ok =
      ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &command, &errors);
  // Looked at before the errors, so `--help` beside a bad argument still prints the help and
  // returns 0.
  if (command.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command.version) {
    std::printf("korlin-usbd %s\n", KORLIN_VERSION);
    return 0;
  }
  const Log log(command.verbose);
  if (ok) {
    // A call with size 0 only counts the groups; the second call fills the list, and the resize
    // cuts it to what that call returned.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    const int n = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(n, 0)));
    const std::string problem =
        GroupProblem(command.daemon.group, ::geteuid(), ::getegid(), groups);
    if (!problem.empty()) errors.push_back(problem);
  }
  if (!errors.empty()) {
    for (const std::string& e : errors) log.Line(e);
    return 2;
  }
  RaiseDescriptorLimit();
  // Every signal that would end the process otherwise ends it cleanly, so
  // no adapter directory outlives the daemon; a peer that leaves is seen by
  // each send (MSG_NOSIGNAL), not as SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  // The signals must be blocked, or they would take their default action instead of waiting to be
  // read from the descriptor. Threads started after this point inherit the mask.
  sigemptyset(&stop);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&stop, signal);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int stopFd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  // Destruction runs in reverse, so the daemon goes before the USB system it uses, and both go
  // before the log.
  LibusbSystem usb(log);
  Daemon daemon(command.daemon, usb, log);
  std::string error;
  if (stopFd < 0 || !daemon.Start(&error)) {
    log.Line(stopFd < 0 ? std::string("signalfd: ") + std::strerror(errno) : error);
    return 1;
  }
  struct StopWatcher final : Watcher {
    int fd = -1;
    int signal = 0;
    void OnReady(std::uint32_t) override {
      signalfd_siginfo info{};
      // `signal` stays 0 unless a whole record was read, so a wake-up with nothing to read does
      // not end the main loop.
      if (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        signal = static_cast<int>(info.ssi_signo);
      }
    }
  } stopWatcher;
  stopWatcher.fd = stopFd;
  WatchedFd watched;
  watched.fd = stopFd;
  daemon.Loop().SetInterest(watched, EPOLLIN, stopWatcher);
  log.Line("serving " + command.daemon.root);
  daemon.RunOnce(0);  // the devices present at the start
  if (!daemon.SawAdapter()) log.Line("none of them is present yet");
  while (stopWatcher.signal == 0) daemon.RunOnce(-1);
  // sigabbrev_np leaves out the prefix ("TERM" for SIGTERM), which is why "SIG" is written here.
  log.Line(std::string("stopping (SIG") + sigabbrev_np(stopWatcher.signal) + ")");
  // The stop signals are still blocked, so a second one cannot cut the cleanup short.
  daemon.Shutdown();
  log.Line("stopped");
  // `watched` and its watcher are destroyed before the daemon whose loop knows them, so they are
  // taken out first.
  daemon.Loop().Close(watched);
  return 0;
}

}  // namespace korlin::usbd
