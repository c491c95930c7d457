// SPDX-License-Identifier: MIT

#include "sim/posix/daemon_options.h"

#include <cstdlib>

#include "sim/wire.h"

namespace korlin::sim {
namespace {

// Turns the arguments of the daemon and of ctl into option structs, stopping at the first wrong
// one with a message. Both parsers walk argv with a Words cursor, whose Value takes an option's
// value from the same word or from the next, moving the cursor on. Each value is checked as it is
// met, but the rules that tie --bus to --adapters and --no-bus wait until all words are read, so
// the order of options does not matter there.
bool Digits(const std::string& text, int base) {
  // strtoul would accept signs, leading blanks and empty text; they are refused here. A ten-digit
  // value too large for unsigned long comes back as ULONG_MAX and then fails the range check.
  if (text.empty() || text.size() > 10) return false;
  for (const char c : text) {
    const bool digit = (c >= '0' && c <= '9') ||
                       (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return false;
  }
  return true;
}

// Decimal (or also hexadecimal with 0x); false outside [least, most].
bool ParseNumber(const std::string& text, unsigned long least, unsigned long most,
                 unsigned long* value, bool hexToo = false) {
  // 0x0102 gives 258, while 0102 is decimal and gives 102. A bare 0x counts as decimal and fails
  // on its x.
  const bool hex =
      hexToo && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (!Digits(digits, hex ? 16 : 10)) return false;
  *value = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
  return *value >= least && *value <= most;
}

// "NAME" or "NAME:A.C,A.C...", the adapters not yet checked against --adapters.
bool ParseBus(const std::string& text, BusOption* bus, std::string* error) {
  const std::size_t colon = text.find(':');
  bus->name = text.substr(0, colon);
  if (bus->name.empty()) {
    *error = "--bus: '" + text + "' has no name (NAME or NAME:ADAPTER.CHANNEL,...)";
    return false;
  }
  // NAME alone leaves the channels empty, which JoinBus reads as every channel. NAME: with nothing
  // after the colon goes on, and its empty item is refused below.
  if (colon == std::string::npos) return true;
  std::size_t at = colon + 1;
  for (;;) {
    const std::size_t comma = text.find(',', at);
    // For can0:0.0,1.0 the first item starts at 5 and ends before the comma at 8; the next starts
    // at 9 and, with no comma left, npos takes the rest.
    const std::string item = text.substr(at, comma == std::string::npos ? comma : comma - at);
    const std::size_t dot = item.find('.');
    unsigned long adapter = 0, channel = 0;
    if (dot == std::string::npos ||
        !ParseNumber(item.substr(0, dot), 0, kMostDaemonAdapters - 1, &adapter) ||
        !ParseNumber(item.substr(dot + 1), 0, kChannelCount - 1, &channel)) {
      *error = "--bus " + text + ": '" + item +
               "' is not ADAPTER.CHANNEL (an adapter from 0, channel 0 or 1: 1.0)";
      return false;
    }
    bus->channels.push_back({static_cast<unsigned>(adapter), static_cast<int>(channel)});
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

struct Words {
  int argc;
  char** argv;
  // Index of the word being read. Value leaves it on the last word it used, and the loop's own
  // step goes on from there.
  int at;

  bool Done() const { return at >= argc; }
  // The value of option `name` (given as --name VALUE or --name=VALUE).
  bool Value(const std::string& name, const std::string& word, std::string* value,
             std::string* error) {
    // Split at the first equals sign, so --dir=/a=b gives /a=b, and --prefix= gives an empty
    // value, which the caller has to judge.
    const std::size_t equals = word.find('=');
    if (equals != std::string::npos) {
      *value = word.substr(equals + 1);
      return true;
    }
    // The next word is taken whatever it looks like: --dir --pacing makes --pacing the directory.
    if (at + 1 >= argc) {
      *error = name + ": needs a value";
      return false;
    }
    *value = argv[++at];
    return true;
  }
};

std::string Quoted(const std::string& name, const std::string& value) {
  return name + ": '" + value + "'";
}

}  // namespace

bool ParseDaemonOptions(int argc, char** argv, DaemonOptions* o, DaemonRequest* request,
                        std::string* error) {
  *request = DaemonRequest::kServe;
  for (Words w{argc, argv, 1}; !w.Done(); ++w.at) {
    const std::string word = argv[w.at];
    // Without an equals sign this is the whole word. The plain switches compare `word` instead, so
    // --pacing=1 ends as an unknown option.
    const std::string name = word.substr(0, word.find('='));
    std::string v;
    unsigned long number = 0;
    if (word == "--help" || word == "-h") {
      *request = DaemonRequest::kHelp;
      // Returns at once: words after --help or --version are not checked, but a wrong one before
      // them has already failed.
      return true;
    } else if (word == "--version") {
      *request = DaemonRequest::kVersion;
      return true;
    } else if (word == "--no-bus") {
      o->noBus = true;
    } else if (word == "--pacing") {
      o->pacing = true;
    } else if (word == "--local-buses") {
      o->localBuses = true;
    } else if (name == "--dir") {
      if (!w.Value(name, word, &o->dir, error)) return false;
      if (o->dir.empty()) {
        *error = "--dir: an empty path";
        return false;
      }
    } else if (name == "--prefix") {
      if (!w.Value(name, word, &o->prefix, error)) return false;
      // The prefix becomes part of file names in the device root; a slash would make it a path.
      if (o->prefix.empty() || o->prefix[0] == '.' || o->prefix.find('/') != std::string::npos) {
        *error =
            Quoted(name, o->prefix) + " is not a name (not empty, no '/', not starting with '.')";
        return false;
      }
    } else if (name == "--adapters") {
      if (!w.Value(name, word, &v, error)) return false;
      if (!ParseNumber(v, 1, kMostDaemonAdapters, &number)) {
        *error =
            Quoted(name, v) + " is not a number from 1 to " + std::to_string(kMostDaemonAdapters);
        return false;
      }
      o->adapters = static_cast<unsigned>(number);
    } else if (name == "--bus") {
      if (!w.Value(name, word, &v, error)) return false;
      BusOption bus;
      if (!ParseBus(v, &bus, error)) return false;
      o->buses.push_back(bus);
    } else if (name == "--firmware") {
      if (!w.Value(name, word, &v, error)) return false;
      if (!ParseNumber(v, 0, 0xFFFF, &number, /*hexToo=*/true)) {
        *error = Quoted(name, v) + " is not a version from 0 to 0xFFFF (for example 0x0102)";
        return false;
      }
      o->firmware = static_cast<unsigned>(number);
    } else if (name == "--hardware-type") {
      if (!w.Value(name, word, &o->hardwareType, error)) return false;
    } else {
      *error = (word.rfind("-", 0) == 0 ? name + ": unknown option"
                                        : "'" + word + "': unexpected argument") +
               " (--help lists the options)";
      return false;
    }
  }
  // Against the final adapter count, wherever --adapters came.
  for (const BusOption& bus : o->buses) {
    for (const BusChannel& c : bus.channels) {
      // --bus b:1.0 --adapters 2 passes, but --bus b:1.0 alone fails, as the default is one
      // adapter, number 0.
      if (c.adapter >= o->adapters) {
        *error = "--bus " + bus.name + ": no adapter " + std::to_string(c.adapter) +
                 " (--adapters " + std::to_string(o->adapters) + ": they count from 0)";
        return false;
      }
    }
  }
  if (o->noBus && !o->buses.empty()) {
    *error = "--no-bus: not with --bus";
    return false;
  }
  return true;
}

bool ParseControlOptions(int argc, char** argv, ControlOptions* o, std::string* error) {
  for (Words w{argc, argv, 2}; !w.Done(); ++w.at) {
    const std::string word = argv[w.at];
    const std::string name = word.substr(0, word.find('='));
    if (name == "--dir") {
      if (!w.Value(name, word, &o->dir, error)) return false;
    } else if (name == "--prefix") {
      if (!w.Value(name, word, &o->prefix, error)) return false;
    } else {
      // The two options are recognised even between command words; any other word, with or without
      // dashes, goes to the daemon as part of the command.
      o->command += (o->command.empty() ? "" : " ") + word;
    }
  }
  if (o->command.empty()) {
    *error = "missing COMMAND (korlin-sim --help lists them)";
    return false;
  }
  return true;
}

}  // namespace korlin::sim
