// korlinctl sim ...: the virtual adapter daemon, exactly as korlin-sim runs it.
#include "tools/commands.h"
#include "tools/device.h"

#ifndef _WIN32
#include "sim/posix/daemon.h"
#endif

namespace korlin::tools {

int RunSim(const Arguments& args) {
#ifdef _WIN32
  (void)args;
  throw DeviceError("the virtual adapter daemon runs on Linux only");
#else
  std::vector<std::string> words = {"korlinctl sim"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return korlin::sim::RunDaemon(static_cast<int>(words.size()), argv.data());
#endif
}

}  // namespace korlin::tools
