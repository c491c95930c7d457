// SPDX-License-Identifier: MIT
// The korlin-sim program: what it publishes, its control client, and what a
// SIGTERM leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Runs the built simulator as a child process and checks it from outside, through its standard
// output, its ctl client and the files under a temporary root. The printed paths come first, since
// reading them is how the test waits for the daemon to be up before it sends commands. SIGTERM
// comes last, and the files are checked only after the child has been reaped.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Collects standard output only. The status is a wait status, to be read with WEXITSTATUS, or -1
// if the command could not be started.
std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char line[512];
  while (p && std::fgets(line, sizeof(line), p)) out += line;
  *status = p ? ::pclose(p) : -1;
  return out;
}

TEST(Daemon, PublishesAnswersControlAndCleansUpOnSigterm) {
  char root[] = "/tmp/korlin-daemon-XXXXXX";
  ASSERT_TRUE(::mkdtemp(root));
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(KORLIN_SIM_DAEMON, "korlin-sim", "--dir", root, "--adapters", "2", "--bus",
            "can0:0.0,1.0", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its write end, so a daemon that dies early ends the reads below instead
  // of blocking them.
  FILE* lines = ::fdopen(out[0], "r");
  char line[512];
  std::string published;
  for (int i = 0; i < 2 && std::fgets(line, sizeof(line), lines); ++i) published += line;
  EXPECT_EQ(published, std::string(root) + "/sim00\n" + root + "/sim01\n");
  EXPECT_TRUE(Exists(std::string(root) + "/sim01/control"));

  const std::string ctl = std::string(KORLIN_SIM_DAEMON) + " ctl --dir " + root + " ";
  int status = 0;
  const std::string list = RunCommand(ctl + "list", &status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(list.find("sim01 " + std::string(root) + "/sim01 plugged ch0=can0"), std::string::npos)
      << list;
  RunCommand(ctl + "unplug sim01", &status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(Exists(std::string(root) + "/sim01"));
  RunCommand(ctl + "fly", &status);
  EXPECT_EQ(WEXITSTATUS(status), 1);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int exit = 0;
  ASSERT_EQ(::waitpid(pid, &exit, 0), pid);
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0);
  std::fclose(lines);
  EXPECT_FALSE(Exists(std::string(root) + "/sim00"));
  EXPECT_FALSE(Exists(std::string(root) + "/.sim.ctl"));
  EXPECT_FALSE(Exists(std::string(root) + "/.bus"));
  // rmdir removes only an empty directory, so success proves the cleanup was complete.
  EXPECT_EQ(::rmdir(root), 0);  // nothing else was left
}

}  // namespace
