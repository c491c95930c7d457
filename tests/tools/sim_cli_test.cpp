// SPDX-License-Identifier: MIT
// korlin-sim's command line as a user meets it: wrong arguments, --version,
// and the device roots it refuses to make, with the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "korlin_version.h"
#include "tests/tools/process.h"

namespace korlin::tools::testing {
namespace {

const std::string kSim = KORLIN_SIM;
const std::string kKorlinctl = KORLINCTL;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Sim(std::vector<std::string> args) {
  args.insert(args.begin(), kSim);
  return args;
}

// One line that names the argument, status 2, and nothing made: not even
// the device root, which every case names.
TEST(KorlinSimCommandLine, WrongArgumentsGetOneLineNamingThemAndMakeNothing) {
  TemporaryDirectory scratch;
  const std::string root = scratch.Path() + "/root";
  struct {
    std::vector<std::string> args;
    const char* named;
  } const cases[] = {
      {{"--adapters", "0"}, "--adapters: '0' is not a number from 1 to 32"},
      {{"--adapters", "33"}, "--adapters: '33'"},
      {{"--adapters", "2x"}, "--adapters: '2x'"},
      {{"--frobnicate"}, "--frobnicate: unknown option"},
      {{"now"}, "'now': unexpected argument"},
      {{"--prefix", "a/b"}, "--prefix: 'a/b' is not a name"},
      {{"--firmware", "0x10000"}, "--firmware: '0x10000'"},
      {{"--bus", "x:9.9"}, "--bus x:9.9: '9.9' is not ADAPTER.CHANNEL"},
      {{"--bus", "x:0.0,1.0"}, "--bus x: no adapter 1 (--adapters 1"},
      {{"--bus", ":0.0"}, "--bus: ':0.0' has no name"},
      {{"--no-bus", "--bus", "x"}, "--no-bus: not with --bus"},
      {{"--hardware-type"}, "--hardware-type: needs a value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--dir", root};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished run = RunToEnd(Sim(args));
    EXPECT_EQ(run.status, 2) << c.named;
    EXPECT_EQ(run.err.rfind("korlin-sim: " + std::string(c.named), 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(Exists(root)) << c.named;
  }
  const Finished ctl = RunToEnd(Sim({"ctl", "--dir", root}));
  EXPECT_EQ(ctl.status, 2);
  EXPECT_EQ(ctl.err, "korlin-sim ctl: missing COMMAND (korlin-sim --help lists them)\n");
}

TEST(KorlinSimCommandLine, VersionIsTheProjects) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{kSim, "--version"},
                                               std::vector<std::string>{kKorlinctl, "--version"}}) {
    const Finished run = RunToEnd(args);
    EXPECT_EQ(run.status, 0);
    const std::string name = args[0].substr(args[0].rfind('/') + 1);
    EXPECT_EQ(run.out, name + " " + KORLIN_VERSION + "\n");
  }
}

// The root is made, but no directory on the way to it: a mistyped path
// makes nothing, even as root.
TEST(KorlinSimCommandLine, OnlyTheLastDirectoryOfTheRootIsMade) {
  TemporaryDirectory scratch;
  const Finished run = RunToEnd(Sim({"--dir", scratch.Path() + "/missing/root"}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(scratch.Path() + "/missing: No such file or directory (only the last "
                                          "directory of the path is made)"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(Exists(scratch.Path() + "/missing"));
}

// A root in a directory the user may not write (KORLIN_DEVICE_DIR=/korlin
// without a login session, where $XDG_RUNTIME_DIR is empty) is refused for
// what it is: permission. As root the daemon runs as nobody for this.
TEST(KorlinSimCommandLine, ARootThatCannotBeMadeSaysWhy) {
  TemporaryDirectory scratch;
  ASSERT_EQ(::chmod(scratch.Path().c_str(), 0555), 0);
  std::vector<std::string> argv = Sim({});
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv to run as nobody";
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  Process sim(argv, {"KORLIN_DEVICE_DIR=" + scratch.Path() + "/korlin"});
  const Finished run = sim.Wait();
  ASSERT_EQ(::chmod(scratch.Path().c_str(), 0700), 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "korlin-sim: device root " + scratch.Path() + "/korlin: cannot make " +
                         scratch.Path() + "/korlin: Permission denied\n");
}

}  // namespace
}  // namespace korlin::tools::testing
