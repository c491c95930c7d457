// SPDX-License-Identifier: MIT
// What every subcommand does first: parse its options, print its --help,
// check the count of its positional arguments and, for the commands of one
// device, read the device index.
#ifndef KORLIN_TOOLS_COMMAND_LINE_H_
#define KORLIN_TOOLS_COMMAND_LINE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/args.h"

namespace korlin::tools {

using Arguments = std::vector<std::string>;

// A subcommand's usage line and description for --help, and the positional
// arguments it takes.
struct Synopsis {
  std::string usage;  // after "korlinctl ": "info D"
  std::string description;
  std::size_t least = 0;
  std::size_t most = 0;
  std::string missing = {};  // named when fewer than `least` are given
};

// The synopsis of a command of one device: "D" and nothing else.
Synopsis OneDevice(std::string usage, std::string description);

class CommandLine {
 public:
  // Throws UsageError naming the argument at fault. With --help, prints
  // "usage: korlinctl USAGE", the description and the options to standard
  // output and checks nothing else.
  CommandLine(const Arguments& args, std::vector<OptionSpec> optionList, const Synopsis& synopsis);

  // --help was printed: the command is done, with exit status 0.
  bool HelpShown() const { return options_.HelpRequested(); }
  const Options& options() const { return options_; }
  const std::vector<std::string>& Positionals() const { return options_.Positionals(); }
  // The first positional argument as a device index.
  std::uint32_t Device() const;

 private:
  Options options_;
};

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_COMMAND_LINE_H_
