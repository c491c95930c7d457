// SPDX-License-Identifier: MIT
// Other programs for a test: started with posix_spawn (never a fork of the
// threaded test), as another user where setpriv goes before them, and talked
// to in single bytes on their standard input and output. ClaimProgram names
// korlin-claim-program (tests/support/posix/claim_program.cpp).
#ifndef KORLIN_TESTS_SUPPORT_POSIX_PROGRAM_H_
#define KORLIN_TESTS_SUPPORT_POSIX_PROGRAM_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace korlin::test {

// What runs a program as the user nobody, in the groups given (numbers).
std::vector<std::string> AsNobody(const std::vector<unsigned>& groups = {});

// korlin-claim-program with these arguments, after `prefix` (AsNobody()).
std::vector<std::string> ClaimProgram(const std::vector<std::string>& args,
                                      const std::vector<std::string>& prefix = {});

class Program;

// A service account's program: korlin-claim-program's open as `prefix`
// (AsNobody...) runs it, with no runtime directory and a home that does not
// exist. Its answers to 'g' and 'c' and its exit status, "1w0" when it
// opened device 0, started channel 0 and ended well.
std::string OpenAsServiceAccount(const std::vector<std::string>& prefix);

class Program {
 public:
  // Runs `argv` (argv[0] a path) in the test's environment with the
  // changes of `environment`: "NAME=value" sets a variable, "NAME" alone
  // removes it.
  explicit Program(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment = {});
  ~Program();  // kills a program still running
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Send(char c) const;
  // The program's next byte; 0 when it ended or nothing came in the time.
  char Receive(int timeoutMs = 10000) const;
  void Signal(int signal) const;
  // Its exit status once it has ended; -1 when it was killed or is not there.
  int Wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // its standard input
  int out_ = -1;  // its standard output
};

}  // namespace korlin::test

#endif  // KORLIN_TESTS_SUPPORT_POSIX_PROGRAM_H_
