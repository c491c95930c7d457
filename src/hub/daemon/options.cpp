// SPDX-License-Identifier: MIT

#include "hub/daemon/options.h"

#include <fstream>
#include <sstream>

#include "tools/args.h"

namespace korlin::hub {

const char* const kUsage =
    "usage: korlin-hub --channel D.C[:RATE]... [options]\n"
    "\n"
    "Opens the adapters' channels through the Korlin library, keeps them open and\n"
    "serves each to any number of clients over the socketcand protocol (TCP), as\n"
    "bus korlinD.C: every client gets every frame of its bus, any may send.\n"
    "Runs until SIGINT or SIGTERM.\n"
    "\n"
    "  --channel CHANNEL     a channel to serve, repeatable: D.C (or korlinD.C),\n"
    "                        :RATE, then words for it alone: bitrate RATE,\n"
    "                        btr B0,B1, acceptance CODE:MASK, listen-only,\n"
    "                        read-only, configurable (quoted when it has words)\n"
    "  --config FILE         options from a file, one a line without the dashes\n"
    "  --bitrate RATE        every channel's bit rate: 10k 20k 50k 100k 125k 250k\n"
    "                        500k 800k 1M (default 500k)\n"
    "  --btr B0,B1           every channel's bus timing registers instead\n"
    "  --acceptance C:M      every channel's acceptance code and mask\n"
    "  --listen-only         no channel takes part in the bus\n"
    "  --read-only           every send and cyclic job is refused\n"
    "  --listen ADDR:PORT    where to listen (default 127.0.0.1:29536; [::1]:PORT for\n"
    "                        IPv6); any other than loopback needs --allow\n"
    "  --allow CIDR          admit clients from this block (192.168.7.0/24, or one\n"
    "                        address); repeatable; loopback is always admitted\n"
    "  --beacon              the socketcand discovery beacon, every 3 s\n"
    "  --beacon-to ADDR:PORT where the beacon goes (default 255.255.255.255:42000)\n"
    "  --queue N             frames waiting for one client before its oldest are\n"
    "                        dropped (default 16384)\n"
    "  --max-clients N       connections at a time, more are refused (default 64)\n"
    "  --stamp-unit US       microseconds per tick of the adapters' stamps (100)\n"
    "  --web [ADDR:]PORT     the web view (address 127.0.0.1 unless given; 8642 is its\n"
    "                        usual port); beyond loopback every request needs the\n"
    "                        token, printed at start\n"
    "  --token-file FILE     the web view's token from the file's first line\n"
    "  --web-host NAME       a name the web view may be reached by besides its\n"
    "                        addresses and localhost; repeatable\n"
    "  --record-limit N      frames a web view recording keeps (default 2000000)\n"
    "  --version             the version\n"
    "  --help                this text\n"
    "\n"
    "The protocol has no authentication: whoever reaches the port drives the bus.\n";

namespace {

struct Option {
  const char* name;
  bool takesValue;
};
constexpr Option kOptions[] = {
    {"--channel", true},     {"--config", true},       {"--bitrate", true},
    {"--btr", true},         {"--acceptance", true},   {"--listen-only", false},
    {"--read-only", false},  {"--listen", true},       {"--allow", true},
    {"--beacon", false},     {"--beacon-to", true},    {"--queue", true},
    {"--max-clients", true}, {"--stamp-unit", true},   {"--version", false},
    {"--help", false},       {"--web", true},          {"--token-file", true},
    {"--web-host", true},    {"--record-limit", true},
};

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Each line "name value..." as "--name" and the rest of the line.
std::vector<std::string> ConfigArguments(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw OptionError("--config: " + path + " cannot be read");
  std::vector<std::string> args;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    if (words[0] == "config")
      throw OptionError(path + ":" + std::to_string(number) + ": config in a config file");
    args.push_back("--" + words[0]);
    std::string rest;
    for (std::size_t i = 1; i < words.size(); ++i) rest += (i > 1 ? " " : "") + words[i];
    if (!rest.empty()) args.push_back(rest);
  }
  return args;
}

template <typename Parse>
auto Checked(const std::string& what, Parse parse) {
  try {
    return parse();
  } catch (const tools::UsageError& e) {
    throw OptionError(what + ": " + e.what());
  }
}

}  // namespace

ChannelSettings ParseChannelArgument(const std::string& argument, const ChannelSettings& defaults) {
  const std::vector<std::string> words = Words(argument);
  const std::string what = "--channel '" + argument + "'";
  if (words.empty()) throw OptionError("--channel: give D.C");
  ChannelSettings settings = defaults;
  const std::string& first = words[0];
  const std::size_t colon = first.find(':');
  settings.ref =
      Checked(what, [&] { return tools::ParseChannelRef(first.substr(0, colon), true); });
  if (colon != std::string::npos) {
    settings.setup.timing =
        Checked(what, [&] { return tools::ParseBitRate(first.substr(colon + 1)); });
  }
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= words.size()) throw OptionError(what + ": " + w + " needs a value");
      return words[++i];
    };
    if (w == "bitrate") {
      const std::string& v = value();
      settings.setup.timing = Checked(what, [&] { return tools::ParseBitRate(v); });
    } else if (w == "btr") {
      const std::string& v = value();
      settings.setup.timing = Checked(what, [&] { return tools::ParseBusTiming(v); });
    } else if (w == "acceptance") {
      const std::string& v = value();
      settings.setup.acceptance = Checked(what, [&] { return tools::ParseAcceptanceFilter(v); });
    } else if (w == "listen-only") {
      settings.setup.listenOnly = true;
    } else if (w == "read-only") {
      settings.readOnly = true;
    } else if (w == "configurable") {
      settings.configurable = true;
    } else {
      throw OptionError(what + ": '" + w + "' is not a channel setting");
    }
  }
  return settings;
}

HubOptions ParseOptions(const std::vector<std::string>& commandLine) {
  // The file's lines first: the command line adds to them and has the last word.
  std::vector<std::string> args;
  for (std::size_t i = 0; i < commandLine.size(); ++i) {
    if (commandLine[i] == "--config" || commandLine[i].rfind("--config=", 0) == 0) {
      const std::string path = commandLine[i] == "--config"
                                   ? (i + 1 < commandLine.size() ? commandLine[++i] : "")
                                   : commandLine[i].substr(9);
      if (path.empty()) throw OptionError("--config needs a value");
      const std::vector<std::string> file = ConfigArguments(path);
      args.insert(args.end(), file.begin(), file.end());
    }
  }
  for (std::size_t i = 0; i < commandLine.size(); ++i) {
    if (commandLine[i] == "--config") {
      ++i;
    } else if (commandLine[i].rfind("--config=", 0) != 0) {
      args.push_back(commandLine[i]);
    }
  }

  HubOptions options;
  ChannelSettings defaults;
  std::vector<std::string> channels;
  bool listenGiven = false;
  web::WebSettings webExtras;  // the web view's other options, wherever --web stands
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inlineValue = false;
    if (const std::size_t eq = name.find('=');
        name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      inlineValue = true;
    }
    const Option* option = nullptr;
    for (const Option& o : kOptions) {
      if (name == o.name) option = &o;
    }
    if (option == nullptr) {
      throw OptionError(name.rfind("--", 0) == 0 ? name + ": unknown option"
                                                 : "'" + name + "': unexpected argument");
    }
    if (option->takesValue && !inlineValue) {
      if (i + 1 >= args.size()) throw OptionError(name + " needs a value");
      value = args[++i];
    } else if (!option->takesValue && inlineValue) {
      throw OptionError(name + " takes no value");
    }
    std::string error;
    if (name == "--channel") {
      channels.push_back(value);
    } else if (name == "--bitrate") {
      defaults.setup.timing = Checked(name, [&] { return tools::ParseBitRate(value); });
    } else if (name == "--btr") {
      defaults.setup.timing = Checked(name, [&] { return tools::ParseBusTiming(value); });
    } else if (name == "--acceptance") {
      defaults.setup.acceptance =
          Checked(name, [&] { return tools::ParseAcceptanceFilter(value); });
    } else if (name == "--listen-only") {
      defaults.setup.listenOnly = true;
    } else if (name == "--read-only") {
      defaults.readOnly = true;
    } else if (name == "--listen") {
      if (!net::ParseEndpoint(value, true, &options.listen, &error))
        throw OptionError("--listen: " + error);
      listenGiven = true;
    } else if (name == "--allow") {
      if (!options.allow.Add(value, &error)) throw OptionError("--allow: " + error);
    } else if (name == "--beacon") {
      options.beacon = true;
    } else if (name == "--beacon-to") {
      boost::asio::ip::tcp::endpoint endpoint;
      if (!net::ParseEndpoint(value, false, &endpoint, &error))
        throw OptionError("--beacon-to: " + error);
      options.beaconTo = {endpoint.address(), endpoint.port()};
      options.beacon = true;
    } else if (name == "--queue") {
      options.queue = static_cast<std::size_t>(
          Checked(name, [&] { return tools::ParseUnsigned(value, name, 16, 1u << 22); }));
    } else if (name == "--max-clients") {
      options.maxClients = static_cast<std::size_t>(
          Checked(name, [&] { return tools::ParseUnsigned(value, name, 1, 4096); }));
    } else if (name == "--stamp-unit") {
      options.fanout.stampUnit =
          static_cast<double>(
              Checked(name, [&] { return tools::ParseUnsigned(value, name, 1, 1000000); })) *
          1e-6;
    } else if (name == "--web") {
      if (!options.web) options.web.emplace();
      const bool hasAddress = value.find(':') != std::string::npos;
      if (!net::ParseEndpoint(hasAddress ? value : "127.0.0.1:" + value, true, &options.web->listen,
                              &error))
        throw OptionError("--web: " + error);
    } else if (name == "--token-file") {
      webExtras.tokenFile = value;
    } else if (name == "--web-host") {
      webExtras.hostNames.push_back(value);
    } else if (name == "--record-limit") {
      webExtras.recordLimit =
          Checked(name, [&] { return tools::ParseUnsigned(value, name, 1000, 1u << 30); });
    } else if (name == "--version") {
      options.version = true;
    } else if (name == "--help") {
      options.help = true;
    }
  }
  if (options.help || options.version) return options;
  if (options.web) {
    options.web->tokenFile = webExtras.tokenFile;
    options.web->hostNames = webExtras.hostNames;
    options.web->recordLimit = webExtras.recordLimit;
  } else if (!webExtras.tokenFile.empty() || !webExtras.hostNames.empty()) {
    throw OptionError("--token-file and --web-host: only with --web");
  }
  // Channel words come over every default, wherever the defaults stand.
  for (const std::string& argument : channels) {
    const ChannelSettings settings = ParseChannelArgument(argument, defaults);
    for (const ChannelSettings& other : options.fanout.channels) {
      if (other.ref == settings.ref) throw OptionError("--channel '" + argument + "': given twice");
    }
    options.fanout.channels.push_back(settings);
  }
  if (options.fanout.channels.empty())
    throw OptionError("--channel: give at least one channel to serve");
  if (listenGiven && !net::IsLoopback(options.listen.address()) && options.allow.Empty()) {
    throw OptionError("--listen " + net::EndpointText(options.listen) +
                      ": beyond loopback, name who may connect with --allow CIDR");
  }
  return options;
}

}  // namespace korlin::hub
