// SPDX-License-Identifier: MIT

#include "tools/args.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace korlin::tools {
namespace {

// Turns the strings of a command line into stored options and checked values. Options::Parse sorts
// each argument into a positional, a help request or an option found in specs_, and files values
// under the long name, so later lookups need one spelling. The number parsers build on IsDigits
// and ToNumber, which accept digits and nothing else, and add their own prefix, unit and range
// checks. One table serves the bit rate conversion in both directions. A Parse that throws may
// already have stored the arguments before the bad one.
struct BitRateEntry {
  const char* name;
  std::uint32_t bitsPerSecond;
  BusTiming timing;
};

// SJA1000 at 16 MHz.
constexpr BitRateEntry kBitRates[] = {
    {"10k", 10000, {0x31, 0x1C}},   {"20k", 20000, {0x18, 0x1C}},   {"50k", 50000, {0x09, 0x1C}},
    {"100k", 100000, {0x04, 0x1C}}, {"125k", 125000, {0x03, 0x1C}}, {"250k", 250000, {0x01, 0x1C}},
    {"500k", 500000, {0x00, 0x1C}}, {"800k", 800000, {0x00, 0x16}}, {"1M", 1000000, {0x00, 0x14}},
};

bool IsDigits(const std::string& s, int base) {
  // Empty text is no number; this is what refuses the missing half in "0." or "0x00,".
  if (s.empty()) return false;
  for (const char c : s) {
    // The casts matter: the <cctype> functions are undefined for negative values, which a plain
    // char above 0x7F can have.
    if (base == 16 ? !std::isxdigit(static_cast<unsigned char>(c))
                   : !std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// Digits only, no sign or blanks (strtoull would take " -1").
bool ToNumber(const std::string& text, int base, std::uint64_t* out) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits. A larger 20-digit number gets
  // past this test and is caught through errno below. Leading zeros count towards the limit.
  if (!IsDigits(text, base) || text.size() > 20) return false;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  *out = std::strtoull(text.c_str(), &end, base);
  return errno == 0 && *end == '\0';
}

std::string StripHexPrefix(const std::string& text) {
  // A bare "0x" stays whole, so its 'x' then fails the digit check.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return text.substr(2);
  }
  return text;
}

std::uint8_t ParseHexByte(const std::string& text, const std::string& what) {
  std::uint64_t value = 0;
  // The range is checked before the narrowing cast, so "0x100" is refused instead of becoming
  // 0x00.
  if (!ToNumber(StripHexPrefix(text), 16, &value) || value > 0xFF) {
    throw UsageError(what + ": '" + text + "' is not a hexadecimal byte");
  }
  return static_cast<std::uint8_t>(value);
}

std::uint32_t ParseHexWord(const std::string& text, const std::string& what) {
  std::uint64_t value = 0;
  if (!ToNumber(StripHexPrefix(text), 16, &value) || value > 0xFFFFFFFF) {
    throw UsageError(what + ": '" + text + "' is not a 32-bit hexadecimal value");
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Options::Options(std::vector<OptionSpec> optionList) : specs_(std::move(optionList)) {}

// The pointer leads into specs_, so it must not outlive this object. With duplicate names the
// first entry wins.
const OptionSpec* Options::Find(const std::string& name) const {
  for (const OptionSpec& option : specs_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

const OptionSpec* Options::FindAlias(const std::string& alias) const {
  for (const OptionSpec& option : specs_) {
    if (!option.alias.empty() && option.alias == alias) return &option;
  }
  return nullptr;
}

void Options::Parse(const std::vector<std::string>& args) {
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and anything like a negative number, such as "-5", are positionals. The size test
    // also guards the access to arg[1].
    if (optionsEnded || arg.size() < 2 || arg[0] != '-' ||
        std::isdigit(static_cast<unsigned char>(arg[1]))) {
      positionals_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // Parsing goes on after a help request, so a bad argument further along still throws.
    if (arg == "--help" || arg == "-h") {
      help_ = true;
      continue;
    }
    if (arg[1] != '-') {
      ParseLetters(args, &i);
      continue;
    }
    // The first '=' splits, so "--name=a=b" has the value "a=b". Without one, npos makes substr
    // take the whole argument.
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const OptionSpec* option = Find(name);
    if (option == nullptr) throw UsageError(name + ": unknown option");
    if (option->valueName.empty()) {
      if (equals != std::string::npos) throw UsageError(name + ": takes no value");
      // A flag stores one empty string per use, which lets Has and Count treat flags and valued
      // options alike.
      values_[name].push_back("");
    } else if (equals != std::string::npos) {
      values_[name].push_back(arg.substr(equals + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is the value whatever it looks like, even when it begins with '-'.
      values_[name].push_back(args[++i]);
    } else {
      throw UsageError(name + ": needs a value (" + option->valueName + ")");
    }
  }
}

void Options::ParseLetters(const std::vector<std::string>& args, std::size_t* i) {
  const std::string& arg = args[*i];
  for (std::size_t at = 1; at < arg.size(); ++at) {
    const std::string letter = {'-', arg[at]};
    if (letter == "-h") {
      help_ = true;
      continue;
    }
    const OptionSpec* option = FindAlias(letter);
    if (option == nullptr) throw UsageError(letter + ": unknown option");
    if (option->valueName.empty()) {
      values_[option->name].push_back("");
    } else if (at + 1 < arg.size()) {
      // The rest is taken literally, even if it spells other options or starts with '=': "-g=10"
      // yields "=10".
      values_[option->name].push_back(arg.substr(at + 1));
      return;
    } else if (*i + 1 < args.size()) {
      // Moves the caller's index too, so that Parse does not handle the value again as an argument
      // of its own.
      values_[option->name].push_back(args[++*i]);
      return;
    } else {
      throw UsageError(letter + ": needs a value (" + option->valueName + ")");
    }
  }
}

std::size_t Options::Count(const std::string& name) const {
  const auto it = values_.find(name);
  return it == values_.end() ? 0 : it->second.size();
}

std::string Options::Value(const std::string& name, const std::string& fallback) const {
  const auto it = values_.find(name);
  // back() has something to return because an entry is created together with its first value.
  return it == values_.end() ? fallback : it->second.back();
}

std::vector<std::string> Options::Values(const std::string& name) const {
  const auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

std::string Options::Describe() const {
  std::size_t width = 0;
  // An option without a name continues the help of the one before it.
  auto left = [](const OptionSpec& s) {
    return s.name.empty() ? std::string()
                          : "  " + (s.alias.empty() ? "" : s.alias + ", ") + s.name +
                                (s.valueName.empty() ? "" : " " + s.valueName);
  };
  // The first pass finds the widest left column, the second pads to it. If "  --bitrate RATE" with
  // its 16 characters is the widest, each help text starts after 18.
  for (const OptionSpec& s : specs_) width = std::max(width, left(s).size());
  std::string out;
  for (const OptionSpec& s : specs_) {
    const std::string l = left(s);
    out += l + std::string(width + 2 - l.size(), ' ') + s.help + "\n";
  }
  // This line is not part of the measured width, hence the max below: with a short or empty list,
  // width + 2 - help.size() would wrap around as an unsigned value.
  const std::string help = "  --help";
  out +=
      help + std::string(std::max(width + 2, help.size() + 2) - help.size(), ' ') + "this text\n";
  return out;
}

std::uint64_t ParseUnsigned(const std::string& text, const std::string& what, std::uint64_t min,
                            std::uint64_t max) {
  std::uint64_t value = 0;
  const std::string hex = StripHexPrefix(text);
  // A changed length means a prefix was removed: "0x10" is read as 16, while "010" is decimal 10.
  const bool ok =
      hex.size() != text.size() ? ToNumber(hex, 16, &value) : ToNumber(text, 10, &value);
  if (!ok || value < min || value > max) {
    throw UsageError(what + ": '" + text + "' is not a number from " + std::to_string(min) +
                     " to " + std::to_string(max));
  }
  return value;
}

double ParseSeconds(const std::string& text, const std::string& what) {
  struct Unit {
    const char* suffix;
    double seconds;
  };
  // Longest suffixes first: "ms" before "s".
  constexpr Unit kUnits[] = {{"ms", 0.001}, {"s", 1}, {"min", 60}, {"h", 3600}};
  std::string number = text;
  double scale = 1;
  for (const Unit& unit : kUnits) {
    const std::string suffix = unit.suffix;
    if (number.size() > suffix.size() &&
        number.compare(number.size() - suffix.size(), suffix.size(), suffix) == 0) {
      number.resize(number.size() - suffix.size());
      scale = unit.seconds;
      // One unit only: without the break, "5sms" would lose both suffixes and pass as 5 seconds.
      break;
    }
  }
  // Decimal digits with at most one point: no sign, exponent or hexadecimal.
  const std::size_t point = number.find('.');
  const std::string whole = number.substr(0, point);
  const std::string fraction = point == std::string::npos ? "" : number.substr(point + 1);
  // A point needs digits on both sides: "0.5" passes, ".5" and "5." do not.
  const bool decimal =
      IsDigits(whole, 10) && (point == std::string::npos || IsDigits(fraction, 10));
  const double value = decimal ? std::strtod(number.c_str(), nullptr) * scale : -1;
  // The bound applies after scaling: "2777h" is 9997200 seconds and passes, "2778h" is 10000800
  // and fails. A number too large for a double becomes infinity and fails as well.
  if (!decimal || !(value <= 1e7)) {
    throw UsageError(what + ": '" + text +
                     "' is not a time (a decimal number of seconds, or with ms, s, min or h)");
  }
  return value;
}

namespace {

// korlinctl prints a channel as "korlin0.1": that name is taken too.
std::string WithoutInterfacePrefix(const std::string& text) {
  const std::string prefix = "korlin";
  // The prefix alone leaves an empty string, which ToNumber refuses.
  return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

}  // namespace

std::uint32_t ParseDeviceIndex(const std::string& text) {
  std::uint64_t value = 0;
  if (!ToNumber(WithoutInterfacePrefix(text), 10, &value) || value >= kDeviceCount) {
    throw UsageError("device '" + text + "': a device index is 0 to 31");
  }
  return static_cast<std::uint32_t>(value);
}

ChannelRef ParseChannelRef(const std::string& given, bool channelRequired) {
  const std::string text = WithoutInterfacePrefix(given);
  const std::size_t dot = text.find('.');
  ChannelRef ref;
  if (dot == std::string::npos) {
    if (channelRequired) {
      throw UsageError("channel '" + given + "': write DEVICE.CHANNEL, for example 0.1");
    }
    // Passes the text as given, so that an error quotes what was typed. ParseDeviceIndex removes
    // the prefix itself; passing the stripped text would let "korlinkorlin0" through.
    ref.device = ParseDeviceIndex(given);
    return ref;
  }
  std::uint64_t device = 0, channel = 0;
  // The split is at the first dot, so "0.1.2" leaves "1.2" as the channel, which is not all
  // digits.
  if (!ToNumber(text.substr(0, dot), 10, &device) || device >= kDeviceCount ||
      !ToNumber(text.substr(dot + 1), 10, &channel) || channel >= kChannelCount) {
    throw UsageError("channel '" + given + "': a device is 0 to 31 and a channel 0 or 1 (0.1)");
  }
  ref.device = static_cast<std::uint32_t>(device);
  ref.channel = static_cast<int>(channel);
  return ref;
}

BusTiming ParseBitRate(const std::string& text) {
  std::string digits = text;
  std::uint64_t factor = 1;
  if (!digits.empty()) {
    const char unit = digits.back();
    if (unit == 'k' || unit == 'K') factor = 1000;
    if (unit == 'm' || unit == 'M') factor = 1000000;
    // Just a known unit is cut off; in "500x" the letter stays and fails the digit check.
    if (factor != 1) digits.pop_back();
  }
  std::uint64_t value = 0;
  // A value whose product with the unit would wrap is no rate of the table.
  if (ToNumber(digits, 10, &value) && value <= UINT64_MAX / factor) {
    for (const BitRateEntry& entry : kBitRates) {
      // Comparing products makes "1000k", "1m" and "1000000" all find the 1M entry.
      if (value * factor == entry.bitsPerSecond) return entry.timing;
    }
  }
  throw UsageError("--bitrate: '" + text + "' is not one of " + BitRateNames() +
                   " (other rates: --btr)");
}

BusTiming ParseBusTiming(const std::string& text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos) {
    throw UsageError("--btr: '" + text + "' is not BTR0,BTR1 (for example 0x00,0x1C)");
  }
  return BusTiming{ParseHexByte(text.substr(0, comma), "--btr"),
                   ParseHexByte(text.substr(comma + 1), "--btr")};
}

std::string BitRateNames() {
  std::string names;
  for (const BitRateEntry& entry : kBitRates) {
    if (!names.empty()) names += ' ';
    names += entry.name;
  }
  return names;
}

std::string BitRateName(const BusTiming& timing) {
  for (const BitRateEntry& entry : kBitRates) {
    if (entry.timing == timing) return entry.name;
  }
  return "";
}

AcceptanceFilter ParseAcceptanceFilter(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    throw UsageError("--acceptance: '" + text +
                     "' is not CODE:MASK (for example 0x24600000:0x001FFFFF)");
  }
  // An empty half or a second colon fails in ParseHexWord.
  return AcceptanceFilter{ParseHexWord(text.substr(0, colon), "--acceptance"),
                          ParseHexWord(text.substr(colon + 1), "--acceptance")};
}

}  // namespace korlin::tools
