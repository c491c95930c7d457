// SPDX-License-Identifier: MIT

#include "tests/tools/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

// Starts programs for the tests and collects what they print. Process sends a child's output to
// files in a directory of its own; the waiting methods poll those files, and Wait reaps the child
// and then reads them whole. Once reaped, pid_ is -1, which keeps Signal and the destructor from
// signalling an id that may belong to another process. SimDaemon holds one Process for the daemon
// and runs a second, short-lived program for each control request.
extern char** environ;

namespace korlin::tools::testing {
namespace {

// A file that cannot be opened reads as empty, so a caller that polls simply tries again.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool WaitForText(const std::string& path, const std::string& text, double seconds) {
  const double end = Now() + seconds;
  // The file is read before the clock is looked at, so the text is searched for at least once even
  // when seconds is 0.
  while (ReadFile(path).find(text) == std::string::npos) {
    if (Now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

TemporaryDirectory::TemporaryDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/korlinctl-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // With an error_code a failed removal is not thrown, which would end the test program from a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                 bool ownGroup) {
  char pattern[] = "/tmp/korlinctl-process-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is at its end at once, so a child that reads it cannot wait on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (directory_ + "/out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (directory_ + "/err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> variables;
  // Inherited variables are dropped by name, whether the entry has a value or not. With
  // {"HOME=/x", "XDG_RUNTIME_DIR"} both inherited ones go, and the loop below adds back only
  // HOME=/x.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const bool replaced = std::any_of(environment.begin(), environment.end(),
                                      [&](const auto& e) { return nameOf(e) == nameOf(variable); });
    if (!replaced) variables.push_back(variable);
  }
  for (const std::string& entry : environment) {
    if (entry.find('=') != std::string::npos) variables.push_back(entry);
  }
  std::vector<char*> env;
  // Pointers are taken only once variables is complete, because a push_back may move the strings
  // they point into.
  for (std::string& variable : variables) env.push_back(variable.data());
  env.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 means a new group whose id is the child's own pid. It is set as part of the spawn, so
  // the group exists before the first signal to it.
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  // args[0] is used as a path, without a search in PATH. The error comes back as the return value,
  // so both objects can be destroyed before it is checked.
  const int error = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot run " + argv[0]);
  // kill takes a negative number as a process group: -pid_ reaches the child and all that is still
  // in its group.
  target_ = ownGroup ? -pid_ : pid_;
}

Process::~Process() {
  if (pid_ > 0) {
    ::kill(target_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string Process::Out() const { return ReadFile(directory_ + "/out"); }
std::string Process::Err() const { return ReadFile(directory_ + "/err"); }

bool Process::WaitForOut(const std::string& text, double seconds) const {
  return WaitForText(directory_ + "/out", text, seconds);
}
bool Process::WaitForErr(const std::string& text, double seconds) const {
  return WaitForText(directory_ + "/err", text, seconds);
}

void Process::Signal(int signal) const {
  if (pid_ > 0) ::kill(target_, signal);
}

Finished Process::Wait(double seconds) {
  Finished finished;
  const double end = Now() + seconds;
  int status = 0;
  while (pid_ > 0) {
    // Seen ended but not yet reaped, the child still holds its group's id:
    // what is left of the group is ended before the id can go to another.
    siginfo_t info{};
    // WNOWAIT leaves the ended child to be reaped below. With WNOHANG the call also returns 0
    // while the child still runs; si_pid is then 0, which is why it is compared.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      if (target_ < 0) ::kill(target_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      break;
    }
    // The kill does not leave the loop: a later round sees the child ended and reaps it as usual,
    // and the status becomes 128 + 9 = 137.
    if (Now() > end) ::kill(target_, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  finished.out = Out();
  finished.err = Err();
  return finished;
}

Finished RunToEnd(const std::vector<std::string>& argv, double seconds) {
  Process process(argv);
  return process.Wait(seconds);
}

SimDaemon::SimDaemon(const std::string& program, int adapters) : program_(program) {
  daemon_ = std::make_unique<Process>(
      std::vector<std::string>{program, "--dir", Root(), "--adapters", std::to_string(adapters)});
  // The last adapter's line is the sign that the daemon is ready: for 2 adapters "/sim01\n". The
  // newline makes sure that the line is complete.
  char last[32];
  std::snprintf(last, sizeof last, "/sim%02d\n", adapters - 1);
  if (!daemon_->WaitForOut(last))
    throw std::runtime_error("korlin-sim did not start: " + daemon_->Err());
}

// The wait comes before the members go: root_ is removed only after the daemon has ended, by
// itself or killed after 10 seconds.
SimDaemon::~SimDaemon() {
  daemon_->Signal(SIGTERM);
  daemon_->Wait(10);
}

std::string SimDaemon::Ctl(const std::vector<std::string>& words) const {
  std::vector<std::string> argv = {program_, "ctl", "--dir", Root()};
  argv.insert(argv.end(), words.begin(), words.end());
  const Finished finished = RunToEnd(argv, 10);
  if (finished.status != 0)
    throw std::runtime_error("korlin-sim ctl: " + finished.out + finished.err);
  return finished.out;
}

bool SimDaemon::WaitForList(const std::string& text, double seconds) const {
  const double end = Now() + seconds;
  // Each round runs a whole `ctl list`; if that fails, Ctl throws and the wait ends with its
  // message instead of false.
  while (Ctl({"list"}).find(text) == std::string::npos) {
    if (Now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace korlin::tools::testing
