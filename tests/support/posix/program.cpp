// SPDX-License-Identifier: MIT

#include "tests/support/posix/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

// Starts helper programs with pipes as their standard input and output, and builds the argument
// lists that name them. The constructor makes both pipes, merges the environment and spawns; Send
// and Receive then use the ends the test keeps. Wait or the destructor reaps the process, and a
// pid_ of -1 means there is none left to signal or reap.
extern char** environ;

namespace korlin::test {

std::vector<std::string> AsNobody(const std::vector<unsigned>& groups) {
  std::string list;
  // Groups 4 and 27 give "--groups=4,27"; the comma goes only before later entries.
  for (unsigned g : groups) list += (list.empty() ? "" : ",") + std::to_string(g);
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
          groups.empty() ? "--clear-groups" : "--groups=" + list};
}

std::vector<std::string> ClaimProgram(const std::vector<std::string>& args,
                                      const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.push_back(KORLIN_CLAIM_PROGRAM);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string OpenAsServiceAccount(const std::vector<std::string>& prefix) {
  Program service(ClaimProgram({"open"}, prefix), {"XDG_RUNTIME_DIR", "HOME=/nonexistent"});
  std::string answers;
  service.Send('g');
  // A missing answer adds a NUL character: when the open fails, the result is '0', NUL and then
  // the exit status.
  answers += service.Receive();
  service.Send('c');
  answers += service.Receive();
  return answers + std::to_string(service.Wait());
}

Program::Program(const std::vector<std::string>& argv,
                 const std::vector<std::string>& environment) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of spawned programs, where a stray write end would
  // hide the end of input from its reader; the dup2 copies at 0 and 1 stay open.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  const auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string variable = *e;
    // An inherited variable is dropped when a change has its name, so "HOME=/nonexistent" replaces
    // HOME instead of adding a second one.
    if (std::none_of(environment.begin(), environment.end(),
                     [&](const std::string& c) { return nameOf(c) == nameOf(variable); })) {
      variables.push_back(variable);
    }
  }
  for (const std::string& change : environment) {
    if (change.find('=') != std::string::npos) variables.push_back(change);
  }
  // These pointers reach into the strings of variables and argv, so neither may change before the
  // spawn.
  std::vector<char*> env, args;
  for (std::string& v : variables) env.push_back(v.data());
  env.push_back(nullptr);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Program::~Program() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void Program::Send(char c) const {
  if (in_ >= 0 && ::write(in_, &c, 1) != 1) return;
}

char Program::Receive(int timeoutMs) const {
  pollfd ready{out_, POLLIN, 0};
  char c = 0;
  // A closed pipe also wakes poll; read then returns 0 bytes, so an ended program gives 0 without
  // the full wait.
  if (::poll(&ready, 1, timeoutMs) != 1 || ::read(out_, &c, 1) != 1) return 0;
  return c;
}

void Program::Signal(int signal) const {
  // kill with -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

int Program::Wait() {
  int status = 0;
  // pid_ is cleared as it is reaped, so the destructor can't kill a process that has since got the
  // same number.
  if (pid_ <= 0 || ::waitpid(std::exchange(pid_, -1), &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace korlin::test
