// SPDX-License-Identifier: MIT
// What korlinctl needs from the terminal and the process: a stop request
// from Ctrl-C (or SIGTERM), the wall clock, and a view that is refreshed in
// place on a terminal and written as new lines elsewhere.
#ifndef KORLIN_TOOLS_TERMINAL_H_
#define KORLIN_TOOLS_TERMINAL_H_

#include <cstdint>
#include <cstdio>
#include <string>

namespace korlin::tools {

// The first Ctrl-C asks the running subcommand to stop, so that it closes
// its devices; a second one ends the process at once. Also ignores SIGPIPE,
// so a closed output pipe shows as a write error instead.
void InstallStopHandler();
bool StopRequested();
void RequestStop();

bool IsTerminal(std::FILE* stream);

// A new file to write, made for this: null when `name` exists already (or
// cannot be made), so that nothing is overwritten.
std::FILE* CreateNewFile(const std::string& name);

// Microseconds since 1970, for log lines.
std::int64_t WallClockMicroseconds();
// Seconds on a steady clock, for rates and durations.
double SteadySeconds();
// Sleeps up to `seconds`, returning early on a stop request.
void SleepUnlessStopped(double seconds);

// Lines redrawn in place on a terminal; elsewhere each Show appends them.
class LiveView {
 public:
  explicit LiveView(std::FILE* out);
  // `text` is one or more lines, each ending with "\n".
  void Show(const std::string& text);

 private:
  std::FILE* out_;
  bool terminal_;
  int shownLines_ = 0;
};

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_TERMINAL_H_
