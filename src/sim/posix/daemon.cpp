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
#include "sim/posix/control.h"
#include "sim/posix/device_directory.h"
#include "sim/posix/link.h"
#include "sim/simulator.h"

namespace korlin::sim {

namespace {

constexpr const char* kUsage =
    "usage: korlin-sim [options]\n"
    "       korlin-sim ctl [--dir DIR] [--prefix P] COMMAND...\n"
    "\n"
    "Publishes virtual USB-to-CAN adapters in the device root, one directory\n"
    "each, and prints one line per adapter: its path. Runs until SIGINT or\n"
    "SIGTERM, then removes what it published.\n"
    "\n"
    "  --dir DIR          device root (default: $KORLIN_DEVICE_DIR, else /run/korlin)\n"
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

struct Options {
  std::string dir;
  std::string prefix = "sim";
  unsigned adapters = 1;
  std::vector<std::string> buses;
  bool noBus = false;
  unsigned firmware = 0x0102;
  std::string hardwareType = "KORLIN-SIM";
  bool pacing = false;
  bool localBuses = false;
};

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
  const bool answered = root.HoldsOwnSocket(name) &&
                        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  if (answered) {
    *error = "another korlin-sim serves " + path;
    return -1;
  }
  root.RemoveOwnSocket(name);  // left by a daemon of this user that died
  fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || !root.Bind(fd, name, error) || ::listen(fd, 8) != 0) {
    if (error->empty()) *error = path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Joins the channels LIST names ("0.0,1.1"; empty: all) to bus NAME.
bool JoinBus(Simulator& sim, const std::string& busText) {
  const std::size_t colon = busText.find(':');
  const std::string name = busText.substr(0, colon);
  if (name.empty()) return false;
  const std::vector<Adapter*> adapters = sim.Adapters();
  if (colon == std::string::npos) {
    for (Adapter* a : adapters) {
      for (int ch = 0; ch < kChannelCount; ++ch) sim.Join(name, *a, ch);
    }
    return true;
  }
  std::string list = busText.substr(colon + 1);
  std::size_t pos = 0;
  while (pos <= list.size()) {
    const std::size_t comma = list.find(',', pos);
    const std::string item =
        list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    unsigned a = 0, ch = 0;
    char tail = 0;
    if (std::sscanf(item.c_str(), "%u.%u%c", &a, &ch, &tail) != 2 || a >= adapters.size() ||
        ch >= static_cast<unsigned>(kChannelCount)) {
      return false;
    }
    sim.Join(name, *adapters[a], static_cast<int>(ch));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

int RunControlClient(int argc, char** argv) {
  std::string dir, prefix = "sim", command;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--prefix" && i + 1 < argc) {
      prefix = argv[++i];
    } else {
      command += (command.empty() ? "" : " ") + arg;
    }
  }
  if (command.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string path = ControlPath(ResolveDeviceRoot(dir), prefix);
  sockaddr_un addr;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || !device_directory::FillAddress(path, &addr) ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::fprintf(stderr, "korlin-sim ctl: %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return 1;
  }
  std::vector<char> reply(65536);
  ssize_t n = -1;
  if (::send(fd, command.data(), command.size(), MSG_NOSIGNAL) >= 0) {
    while ((n = ::recv(fd, reply.data(), reply.size(), 0)) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
  if (n <= 0) {
    std::fprintf(stderr, "korlin-sim ctl: no answer\n");
    return 1;
  }
  const std::string text(reply.data(), static_cast<std::size_t>(n));
  std::printf("%s\n", text.c_str());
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
    if (fds[1].revents) return;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One command per connection; a client that sends nothing is given 2 s.
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, 2000) > 0) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n > 0) {
        const std::string answer =
            ExecuteControl(sim, std::string(buffer.data(), static_cast<std::size_t>(n)));
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
    ::close(fd);
  }
}

bool ParseOptions(int argc, char** argv, Options* o, bool* help) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    char* end = nullptr;
    if (arg == "--help" || arg == "-h") {
      *help = true;
    } else if (arg == "--dir") {
      if (!value(&o->dir)) return false;
    } else if (arg == "--prefix") {
      if (!value(&o->prefix) || o->prefix.empty() || o->prefix.find('/') != std::string::npos ||
          o->prefix[0] == '.') {
        return false;
      }
    } else if (arg == "--adapters") {
      if (!value(&v)) return false;
      o->adapters = static_cast<unsigned>(std::strtoul(v.c_str(), &end, 10));
      if (*end || o->adapters < 1 || o->adapters > 32) return false;
    } else if (arg == "--bus") {
      if (!value(&v)) return false;
      o->buses.push_back(v);
    } else if (arg == "--no-bus") {
      o->noBus = true;
    } else if (arg == "--firmware") {
      if (!value(&v)) return false;
      o->firmware = static_cast<unsigned>(std::strtoul(v.c_str(), &end, 0));
      if (*end || o->firmware > 0xFFFF) return false;
    } else if (arg == "--hardware-type") {
      if (!value(&o->hardwareType)) return false;
    } else if (arg == "--pacing") {
      o->pacing = true;
    } else if (arg == "--local-buses") {
      o->localBuses = true;
    } else {
      return false;
    }
  }
  return true;
}

// Adapter i of the daemon: P00, P01, ... with a serial number that starts
// with the prefix in capitals, which keeps two daemons' adapters apart.
AdapterOptions AdapterNumber(const Options& o, unsigned i) {
  char name[64], serial[16];
  std::snprintf(name, sizeof(name), "%s%02u", o.prefix.c_str(), i);
  std::string head;
  for (char c : o.prefix.substr(0, 8))
    head += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::snprintf(serial, sizeof(serial), "%s%0*u", head.c_str(), static_cast<int>(12 - head.size()),
                i);
  AdapterOptions ao;
  ao.name = name;
  ao.firmwareVersion = static_cast<std::uint16_t>(o.firmware);
  ao.serialNumber = serial;
  ao.hardwareType = o.hardwareType;
  ao.recordLimit = 0;  // a daemon runs for long; nothing reads the record
  return ao;
}

// Publishes the adapters and joins their buses (every channel on can0
// unless the options say otherwise): 0, or the exit status.
int PublishAdapters(Simulator& sim, Options& o) {
  for (unsigned i = 0; i < o.adapters; ++i) {
    std::string error;
    if (!sim.AddAdapter(AdapterNumber(o, i), &error)) {
      std::fprintf(stderr, "korlin-sim: %s\n", error.c_str());
      return 1;
    }
  }
  if (o.noBus) return 0;
  if (o.buses.empty()) o.buses.push_back("can0");
  for (const std::string& busText : o.buses) {
    if (!JoinBus(sim, busText)) {
      std::fprintf(stderr, "korlin-sim: bad bus %s\n", busText.c_str());
      return 2;
    }
  }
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
  const char byte = 1;
  while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
  control.join();
  ::close(wake[0]);
  ::close(wake[1]);
  return 0;
}

}  // namespace

int RunDaemon(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "ctl") return RunControlClient(argc, argv);
  Options o;
  bool help = false;
  if (!ParseOptions(argc, argv, &o, &help)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // Signals are taken by sigwait; every thread made from here on has them blocked.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::string error;
  auto directory = DeviceDirectory::Open(ResolveDeviceRoot(o.dir), &error);
  if (!directory) {
    std::fprintf(stderr, "korlin-sim: %s\n", error.c_str());
    return 1;
  }
  const PrivateDirectory& root = directory->Root();  // lives as long as the simulator
  Simulator sim(std::move(directory), {.crossProcessBuses = !o.localBuses, .pacing = o.pacing});
  const std::string controlName = "." + o.prefix + ".ctl";
  const int listener = ListenForControl(root, controlName, &error);
  if (listener < 0) {
    std::fprintf(stderr, "korlin-sim: %s\n", error.c_str());
    return 1;
  }
  int status = PublishAdapters(sim, o);
  if (status == 0) {
    for (Adapter* a : sim.Adapters()) std::printf("%s\n", sim.PathOf(*a).c_str());
    std::fflush(stdout);
    status = ServeUntilStopped(sim, listener, stop);
  }
  ::close(listener);
  root.RemoveOwnSocket(controlName);
  return status;  // the simulator unpublishes its adapters as it goes
}

}  // namespace korlin::sim
