// SPDX-License-Identifier: MIT
// korlinctl sim ...: the virtual adapter daemon, exactly as korlin-sim runs it.
#include "sim/posix/daemon.h"
#include "tools/commands.h"

namespace korlin::tools {

int RunSim(const Arguments& args) {
  std::vector<std::string> words = {"korlinctl sim"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return korlin::sim::RunDaemon(static_cast<int>(words.size()), argv.data());
}

}  // namespace korlin::tools
