#include "usbd/options.h"

#include <grp.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "device_directory/device_listing.h"
#include "usbd/usb_libusb.h"

namespace korlin::usbd {

const char* const kUsage =
    "usage: korlin-usbd [--device VID:PID[:INTERFACE]]... [--config FILE] [--dir DIR]\n"
    "                   [--group NAME] [--endpoints IN,OUT,IN,OUT] [--verbose]\n"
    "\n"
    "Publishes every configured USB-to-CAN adapter as an adapter directory in the\n"
    "device root, named after its USB port (usb-1-1.2), and relays its pipes to\n"
    "the adapter's bulk endpoints until SIGINT or SIGTERM; then removes them.\n"
    "\n"
    "  --device VID:PID[:N]  an adapter's USB ids in hexadecimal, interface N\n"
    "                        (default 0); repeatable\n"
    "  --config FILE         lines `device VID:PID [interface N]`, # comments\n"
    "                        (default /etc/korlin/usbd.conf, when it exists)\n"
    "  --dir DIR             device root (default $KORLIN_DEVICE_DIR, else /run/korlin)\n"
    "  --group NAME          group of the directories (0750) and sockets (0660);\n"
    "                        default the daemon's own\n"
    "  --endpoints LIST      the endpoint addresses of PIPE00 to PIPE03, such as\n"
    "                        0x81,0x01,0x82,0x02 (default: descriptor order)\n"
    "  --verbose             a line per transfer\n"
    "  --help                this text\n"
    "\n"
    "The control request of an open is answered 0 and does nothing else.\n";

namespace {

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

bool ParseEndpoints(const std::string& text, std::vector<std::uint8_t>* order) {
  std::istringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(item.c_str(), &end, 0);
    if (item.empty() || *end != '\0' || errno != 0 || v > 0xFF) return false;
    order->push_back(static_cast<std::uint8_t>(v));
  }
  return order->size() == kPipeCount;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* out,
                      std::vector<std::string>* errors) {
  std::string config;
  bool configGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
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
      const group* g = ::getgrnam(v.c_str());
      if (g == nullptr) {
        errors->push_back("--group: no group \"" + v + "\"");
      } else {
        out->daemon.group = g->gr_gid;
      }
    } else if (a == "--endpoints") {
      if (value(&v) && !ParseEndpoints(v, &out->daemon.endpointOrder)) {
        errors->push_back("--endpoints: \"" + v + "\" is not four endpoint addresses");
      }
    } else {
      errors->push_back("unknown argument \"" + a + "\" (see --help)");
    }
  }
  if (out->help) return true;
  if (!configGiven) config = kDefaultConfig;
  std::string text;
  if (ReadFile(config, &text)) {
    for (const DeviceMatch& match : ParseConfig(text, config, errors)) {
      out->daemon.devices.push_back(match);
    }
  } else if (configGiven) {
    errors->push_back(config + ": " + std::strerror(errno));
  }
  if (out->daemon.root.empty()) out->daemon.root = device_directory::DeviceRoot();
  if (errors->empty() && out->daemon.devices.empty()) {
    errors->push_back("no device named: give --device VID:PID or `device VID:PID` lines in " +
                      config);
  }
  return errors->empty();
}

int RunUsbd(int argc, char** argv) {
  CommandLine command;
  std::vector<std::string> errors;
  const bool ok =
      ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &command, &errors);
  if (command.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const Log log(command.verbose);
  if (!ok) {
    for (const std::string& e : errors) log.Line(e);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int stopFd = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
  LibusbSystem usb(log);
  Daemon daemon(command.daemon, usb, log);
  std::string error;
  if (stopFd < 0 || !daemon.Start(&error)) {
    log.Line(stopFd < 0 ? std::string("signalfd: ") + std::strerror(errno) : error);
    return 1;
  }
  struct StopWatcher final : Watcher {
    bool requested = false;
    void OnReady(std::uint32_t) override { requested = true; }
  } stopWatcher;
  WatchedFd watched;
  watched.fd = stopFd;
  daemon.Loop().SetInterest(watched, EPOLLIN, stopWatcher);
  log.Line("serving " + command.daemon.root);
  while (!stopWatcher.requested) daemon.RunOnce(-1);
  daemon.Shutdown();
  log.Line("stopped");
  daemon.Loop().Close(watched);
  return 0;
}

}  // namespace korlin::usbd
