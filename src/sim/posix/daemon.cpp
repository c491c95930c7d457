// SPDX-License-Identifier: MIT

#include "sim/posix/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device_directory/unix_address.h"
#include "korlin_version.h"
#include "sim/posix/control.h"
#include "sim/posix/daemon_options.h"
#include "sim/posix/device_directory.h"
#include "sim/posix/link.h"
#include "sim/simulator.h"

namespace korlin::sim {

namespace {

// Runs the simulator as a process with a control socket, or sends one command to such a process.
// RunDaemon parses the options, blocks the stop signals, opens the device root, takes the control
// socket and only then publishes the adapters, so a second daemon with the same prefix gives up
// before it touches them. A second thread answers control connections while the calling thread
// waits in sigwait; a pipe carries the stop from one to the other. The client finds the daemon by
// root and prefix, so both sides need the same --dir and --prefix.
constexpr const char* kUsage =
    "usage: korlin-sim [options]\n"
    "       korlin-sim ctl [--dir DIR] [--prefix P] COMMAND...\n"
    "\n"
    "Publishes virtual USB-to-CAN adapters in the device root, one directory\n"
    "each, and prints one line per adapter: its path. Runs until SIGINT or\n"
    "SIGTERM, then removes what it published.\n"
    "\n"
    "  --dir DIR          device root (default: $KORLIN_DEVICE_DIR, else /run/korlin),\n"
    "                     made when missing in a directory that exists\n"
    "  --adapters N       number of adapters, 1 to 32 (default 1)\n"
    "  --prefix P         adapter directories P00, P01, ... (default sim)\n"
    "  --bus NAME[:LIST]  a bus joining LIST, a comma list of ADAPTER.CHANNEL\n"
    "                     (0.0,1.0); without LIST every channel. Repeatable.\n"
    "                     Default: every channel on bus can0\n"
    "  --no-bus           no bus at all\n"
    "  --firmware V       firmware version (default 0x0102; below 0x0102 no\n"
    "                     acknowledgements of frame batches)\n"
    "  --hardware-type T  hardware type text (at most 12 bytes are reported)\n"
    "  --pacing           buses carry frames at the configured bit rate\n"
    "  --local-buses      buses do not reach other processes\n"
    "  --version          the version\n"
    "  --help             this text\n"
    "\n"
    "Buses named alike meet across processes that use the same device root.\n"
    "The control socket is DIR/.P.ctl; `korlin-sim ctl` sends it one command:\n"
    "  list | unplug A | replug A | clear A | short A | firmware A V\n"
    "  reply A CODE drop|spoil|none|delay MS [TIMES]\n"
    "  ack A drop|none|shorten N|delay MS [TIMES]\n"
    "  stall A commands|frames on|off | partial A BYTES\n"
    "  status A CH CODE [CAPTURE] | counters A CH RX TX | busoff A CH\n"
    "  frame A CH ID#DATA | join BUS A CH | leave A CH | pacing BUS on|off\n";

// Must give the same name as controlName in RunDaemon: root /run/korlin and prefix sim make
// /run/korlin/.sim.ctl.
std::string ControlPath(const std::string& root, const std::string& prefix) {
  return root + "/." + prefix + ".ctl";
}

// The daemon's control socket `name` in the device root; refused while
// another daemon answers there.
int ListenForControl(const PrivateDirectory& root, const std::string& name, std::string* error) {
  const std::string path = root.Path() + "/" + name;
  sockaddr_un addr;
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || !device_directory::FillAddress(root.AddressOf(name), &addr)) {
    *error = "cannot make the control socket " + path;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // A socket file outlives the process that bound it, and connecting to one without a listener
  // fails; so only a successful connect proves a running daemon. The probe sends nothing, and the
  // daemon there reads end of file and drops it.
  const bool answered = root.HoldsOwnSocket(name) &&
                        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  if (answered) {
    *error = "another korlin-sim serves " + path;
    return -1;
  }
  root.RemoveOwnSocket(name);  // left by a daemon of this user that died
  // A new socket, as the first one served for the probe. The old name has to be gone by now: bind
  // fails on a Unix path that exists.
  fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || !root.Bind(fd, name, error) || ::listen(fd, 8) != 0) {
    // Bind may have put its own reason in *error; errno is used only when it is still empty, as
    // after a failed listen.
    if (error->empty()) *error = path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Joins the channels a --bus option names (every channel when it names none).
void JoinBus(Simulator& sim, const BusOption& bus) {
  const std::vector<Adapter*> adapters = sim.Adapters();
  if (bus.channels.empty()) {
    for (Adapter* a : adapters) {
      for (int ch = 0; ch < kChannelCount; ++ch) sim.Join(bus.name, *a, ch);
    }
  }
  // at() stays in range because ParseDaemonOptions checked each index against the adapter count
  // and PublishAdapters adds all adapters before it joins a bus.
  for (const BusChannel& c : bus.channels) sim.Join(bus.name, *adapters.at(c.adapter), c.channel);
}

// Exit status: 2 for wrong arguments, 1 when no daemon answers or the answer is not an ok, 0
// otherwise.
int RunControlClient(const std::string& program, int argc, char** argv) {
  ControlOptions o;
  std::string error;
  if (!ParseControlOptions(argc, argv, &o, &error)) {
    std::fprintf(stderr, "%s ctl: %s\n", program.c_str(), error.c_str());
    return 2;
  }
  const std::string& command = o.command;
  const std::string path = ControlPath(ResolveDeviceRoot(o.dir), o.prefix);
  sockaddr_un addr;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || !device_directory::FillAddress(path, &addr) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::fprintf(stderr, "%s ctl: %s: %s\n", program.c_str(), path.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return 1;
  }
  std::vector<char> reply(65536);
  ssize_t n = -1;
  if (::send(fd, command.data(), command.size(), MSG_NOSIGNAL) >= 0) {
    // One recv takes the whole answer, since SOCK_SEQPACKET keeps message bounds. When the send
    // failed, n is still -1 and the client reports no answer.
    while ((n = ::recv(fd, reply.data(), reply.size(), 0)) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
  if (n <= 0) {
    std::fprintf(stderr, "%s ctl: no answer\n", program.c_str());
    return 1;
  }
  const std::string text(reply.data(), static_cast<std::size_t>(n));
  std::printf("%s\n", text.c_str());
  // rfind from position 0 tests only the start of the text, so an "error: ..." answer that
  // contains ok further on still gives 1.
  return text.rfind("ok", 0) == 0 ? 0 : 1;
}

// Serves the control socket until `wake` becomes readable.
void ServeControl(Simulator& sim, int listener, int wake) {
  std::vector<char> buffer(4096);
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listener, so a stop goes ahead of a client that waits to be accepted.
    if (fds[1].revents) return;
    // Connections are served one after another on this thread: a silent client delays the next
    // one, and also a stop, until its 2 s are over.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One command per connection; a client that sends nothing is given 2 s.
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, 2000) > 0) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      // Zero means the client closed without a command, as the probe in ListenForControl does.
      if (n > 0) {
        const std::string answer =
            ExecuteControl(sim, std::string(buffer.data(), static_cast<std::size_t>(n)));
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    ::close(fd);
  }
}

// Adapter i of the daemon: P00, P01, ... with a serial number that starts
// with the prefix in capitals, which keeps two daemons' adapters apart.
AdapterOptions AdapterNumber(const DaemonOptions& o, unsigned i) {
  char name[64], serial[16];
  std::snprintf(name, sizeof(name), "%s%02u", o.prefix.c_str(), i);
  std::string head;
  // The cut to 8 characters leaves at least 4 digits for the number. The cast matters because
  // toupper is undefined for negative char values.
  for (char c : o.prefix.substr(0, 8))
    head += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digits fill the serial number up to 12 characters: prefix sim and i = 3 give SIM and a
  // width of 9, so SIM000000003.
  std::snprintf(serial, sizeof(serial), "%s%0*u", head.c_str(), static_cast<int>(12 - head.size()),
                i);
  AdapterOptions ao;
  ao.name = name;
  // Loses nothing: the option parser refuses versions above 0xFFFF.
  ao.firmwareVersion = static_cast<std::uint16_t>(o.firmware);
  ao.serialNumber = serial;
  ao.hardwareType = o.hardwareType;
  ao.recordLimit = 0;  // a daemon runs for long; nothing reads the record
  return ao;
}

// Publishes the adapters and joins their buses (every channel on can0
// unless the options say otherwise): 0, or the exit status.
int PublishAdapters(Simulator& sim, const DaemonOptions& o, const std::string& program) {
  for (unsigned i = 0; i < o.adapters; ++i) {
    std::string error;
    if (!sim.AddAdapter(AdapterNumber(o, i), &error)) {
      std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
      // Adapters added before the failure are unpublished when RunDaemon returns and the simulator
      // is destroyed.
      return 1;
    }
  }
  if (o.noBus) return 0;
  // Empty channels make JoinBus take every channel of every adapter, which is why the adapters
  // must all exist by now.
  if (o.buses.empty()) JoinBus(sim, {"can0", {}});
  for (const BusOption& bus : o.buses) JoinBus(sim, bus);
  return 0;
}

// Serves the control socket until SIGINT or SIGTERM (blocked in every
// thread, taken here by sigwait): 0, or the exit status.
int ServeUntilStopped(Simulator& sim, int listener, const sigset_t& stop) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return 1;
  std::thread control([&] { ServeControl(sim, listener, wake[0]); });
  int signal = 0;
  while (sigwait(&stop, &signal) != 0) {
  }
  // The value is of no interest; ServeControl returns as soon as the pipe is readable.
  const char byte = 1;
  while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // The thread polls wake[0] and the listener, so it must have ended before this function closes
  // the pipe and the caller closes the listener.
  control.join();
  ::close(wake[0]);
  ::close(wake[1]);
  return 0;
}

// "korlin-sim" as the user typed it (the path left out), or "korlinctl sim".
std::string ProgramName(const char* argv0) {
  const std::string name = argv0 != nullptr ? argv0 : "korlin-sim";
  // A name with a blank, such as korlinctl sim, is kept whole. Otherwise /usr/bin/korlin-sim
  // becomes korlin-sim, and without a slash npos + 1 wraps to 0, which keeps the whole name.
  return name.find(' ') != std::string::npos ? name : name.substr(name.rfind('/') + 1);
}

}  // namespace

int RunDaemon(int argc, char** argv) {
  const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
  if (argc >= 2 && std::string(argv[1]) == "ctl") return RunControlClient(program, argc, argv);
  DaemonOptions o;
  DaemonRequest request = DaemonRequest::kServe;
  std::string error;
  if (!ParseDaemonOptions(argc, argv, &o, &request, &error)) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
    return 2;
  }
  if (request == DaemonRequest::kHelp) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (request == DaemonRequest::kVersion) {
    std::printf("korlin-sim %s\n", KORLIN_VERSION);
    return 0;
  }

  // Signals are taken by sigwait; every thread made from here on has them blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // A signal that comes while adapters are still being published stays pending until sigwait takes
  // it, so the cleanup at the end still runs.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto directory = DeviceDirectory::Open(ResolveDeviceRoot(o.dir), &error);
  if (!directory) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
    return 1;
  }
  // Taken before the move below, which leaves `directory` empty.
  const PrivateDirectory& root = directory->Root();  // lives as long as the simulator
  Simulator sim(std::move(directory), {.crossProcessBuses = !o.localBuses, .pacing = o.pacing});
  const std::string controlName = "." + o.prefix + ".ctl";
  const int listener = ListenForControl(root, controlName, &error);
  if (listener < 0) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
    return 1;
  }
  int status = PublishAdapters(sim, o, program);
  if (status == 0) {
    for (Adapter* a : sim.Adapters()) std::printf("%s\n", sim.PathOf(*a).c_str());
    // Stdout into a pipe or file is buffered, and the daemon now runs on: without the flush a
    // program waiting for the paths would not see them.
    std::fflush(stdout);
    status = ServeUntilStopped(sim, listener, stop);
  }
  ::close(listener);
  // Also reached when publishing failed, so no socket file stays behind. `root` is still valid, as
  // sim is destroyed only on return.
  root.RemoveOwnSocket(controlName);
  return status;  // the simulator unpublishes its adapters as it goes
}

}  // namespace korlin::sim
