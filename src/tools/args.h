// SPDX-License-Identifier: MIT
// Command-line arguments of korlinctl: an option parser for one subcommand
// and the parsers of the values the subcommands take. Every parser throws
// UsageError with a one-line message that names the argument at fault.
#ifndef KORLIN_TOOLS_ARGS_H_
#define KORLIN_TOOLS_ARGS_H_

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace korlin::tools {

// Wrong arguments: exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  std::string name;       // "--bitrate"
  std::string valueName;  // "RATE"; empty for a flag
  std::string help;
  std::string alias = {};  // a one-letter form beside it ("-g"), as can-utils spell it
};

// The options and positional arguments of one subcommand. Takes
// "--name value", "--name=value", the one-letter forms as getopt takes them
// ("-g 10", "-g10", "-ex" for "-e -x", "-vvv") and, after "--", positionals
// only. Values are looked up by the long name.
class Options {
 public:
  explicit Options(std::vector<OptionSpec> optionList);

  void Parse(const std::vector<std::string>& args);

  bool HelpRequested() const { return help_; }
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  // How often the option was given.
  std::size_t Count(const std::string& name) const;
  // The last value of an option given with one; `fallback` when absent.
  std::string Value(const std::string& name, const std::string& fallback = "") const;
  // Every value given, in order.
  std::vector<std::string> Values(const std::string& name) const;
  const std::vector<std::string>& Positionals() const { return positionals_; }
  // Two-column option list for --help.
  std::string Describe() const;

 private:
  const OptionSpec* Find(const std::string& name) const;
  const OptionSpec* FindAlias(const std::string& alias) const;
  // "-xn5": flags, then a letter that takes the rest or the next argument.
  void ParseLetters(const std::vector<std::string>& args, std::size_t* i);

  std::vector<OptionSpec> specs_;
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> positionals_;
  bool help_ = false;
};

// Decimal, or hexadecimal with 0x; within [min, max]. `what` names the argument.
std::uint64_t ParseUnsigned(const std::string& text, const std::string& what, std::uint64_t min,
                            std::uint64_t max);
// A time: a non-negative decimal number of seconds ("2", "0.5"), or with a
// unit ("250ms", "2s", "5min", "1h").
double ParseSeconds(const std::string& text, const std::string& what);

inline constexpr std::uint32_t kDeviceCount = 32;
inline constexpr std::uint32_t kChannelCount = 2;

// "D" or "D.C", also with korlinctl's "korlin" in front ("korlin0.1").
// channel is -1 for "D" when allowed, meaning both channels.
struct ChannelRef {
  std::uint32_t device = 0;
  int channel = -1;
  bool operator==(const ChannelRef&) const = default;
};
ChannelRef ParseChannelRef(const std::string& text, bool channelRequired);
std::uint32_t ParseDeviceIndex(const std::string& text);

struct BusTiming {
  std::uint8_t btr0 = 0;
  std::uint8_t btr1 = 0;
  bool operator==(const BusTiming&) const = default;
};
// "10k" .. "1M" (also "500000", "500K"), by the 16 MHz SJA1000 table.
BusTiming ParseBitRate(const std::string& text);
// "0x00,0x1C" (the 0x is optional).
BusTiming ParseBusTiming(const std::string& text);
// The bit rate names of the table, "10k 20k ... 1M".
std::string BitRateNames();
// The table's name of a timing ("500k"), or "" when it is not in the table.
std::string BitRateName(const BusTiming& timing);

struct AcceptanceFilter {
  std::uint32_t code = 0;
  std::uint32_t mask = 0xFFFFFFFF;
  bool operator==(const AcceptanceFilter&) const = default;
};
// "CODE:MASK", two 32-bit hexadecimal values (0x optional).
AcceptanceFilter ParseAcceptanceFilter(const std::string& text);

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_ARGS_H_
