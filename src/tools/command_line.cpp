// SPDX-License-Identifier: MIT

#include "tools/command_line.h"

#include <cstdio>

namespace korlin::tools {

Synopsis OneDevice(std::string usage, std::string description) {
  return {std::move(usage), std::move(description), 1, 1, "D (device index)"};
}

CommandLine::CommandLine(const Arguments& args, std::vector<OptionSpec> optionList,
                         const Synopsis& synopsis)
    : options_(std::move(optionList)) {
  options_.Parse(args);
  if (HelpShown()) {
    std::printf("usage: korlinctl %s\n\n%s\n\noptions:\n%s", synopsis.usage.c_str(),
                synopsis.description.c_str(), options_.Describe().c_str());
    return;
  }
  const std::vector<std::string>& positionals = options_.Positionals();
  if (positionals.size() < synopsis.least) throw UsageError("missing " + synopsis.missing);
  if (positionals.size() > synopsis.most) {
    throw UsageError("'" + positionals[synopsis.most] + "': unexpected argument");
  }
}

std::uint32_t CommandLine::Device() const { return ParseDeviceIndex(Positionals().at(0)); }

}  // namespace korlin::tools
