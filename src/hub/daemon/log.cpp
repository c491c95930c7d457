// SPDX-License-Identifier: MIT

#include "hub/daemon/log.h"

#include <cstdio>
#include <mutex>

namespace korlin::hub {

void LogLine(const std::string& text) {
  static std::mutex lock;
  const std::string line = "korlin-hub: " + text + "\n";
  std::lock_guard<std::mutex> hold(lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace korlin::hub
