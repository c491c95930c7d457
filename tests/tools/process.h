// SPDX-License-Identifier: MIT
// Programs run as a user runs them: a child process whose standard output
// and error go to files of the test, and a korlin-sim daemon in a device
// directory of its own.
#ifndef KORLIN_TESTS_TOOLS_PROCESS_H_
#define KORLIN_TESTS_TOOLS_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace korlin::tools::testing {

struct Finished {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

class Process {
 public:
  // `environment`: "NAME=value" entries that the child has in place of (or
  // besides) the test's own variables, and "NAME" entries it has not, which
  // the test leaves as they are (a setenv while other threads read the
  // environment is a race). With `ownGroup` the child leads a process group
  // of its own: Signal and the kill at the end reach all of it (a shell and
  // what it runs), and what is left of it when the child ends is killed.
  explicit Process(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment = {}, bool ownGroup = false);
  ~Process();  // kills a child still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::string Out() const;
  std::string Err() const;
  // True once standard output (or error) holds `text`, within `seconds`.
  bool WaitForOut(const std::string& text, double seconds = 10) const;
  bool WaitForErr(const std::string& text, double seconds = 10) const;
  void Signal(int signal) const;
  pid_t Pid() const { return pid_; }
  // Waits for the end; kills the child after `seconds`.
  Finished Wait(double seconds = 30);

 private:
  pid_t pid_ = -1;
  pid_t target_ = -1;  // what signals go to: the child, or its group
  std::string directory_;
};

// Runs to the end.
Finished RunToEnd(const std::vector<std::string>& argv, double seconds = 30);

// A fresh directory under $TMPDIR or /tmp, removed with the object.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// korlin-sim --dir ROOT --adapters 2: every channel of both on bus can0.
class SimDaemon {
 public:
  explicit SimDaemon(const std::string& program, int adapters = 2);
  ~SimDaemon();  // SIGTERM: the daemon takes its adapters down
  const std::string& Root() const { return root_.Path(); }
  // `korlin-sim ctl` with these words; its standard output.
  std::string Ctl(const std::vector<std::string>& words) const;
  // Until `ctl list` shows the text; false after `seconds`.
  bool WaitForList(const std::string& text, double seconds = 10) const;
  // To the daemon (SIGSTOP stands for a driver that hangs).
  void Signal(int signal) const { daemon_->Signal(signal); }

 private:
  std::string program_;
  TemporaryDirectory root_;
  std::unique_ptr<Process> daemon_;
};

}  // namespace korlin::tools::testing

#endif  // KORLIN_TESTS_TOOLS_PROCESS_H_
