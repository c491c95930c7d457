// SPDX-License-Identifier: MIT
// The README's walk-through as a newcomer follows it: the blocks of its two
// terminals, taken from the README itself, run as written and in order by
// /bin/sh from a checkout whose build/linux is this build, without a login
// session ($XDG_RUNTIME_DIR unset, $HOME a fresh directory). Like a person,
// the second terminal goes on after a command sent to the background once
// that command has its channels started.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/process.h"

namespace korlin::tools::testing {
namespace {

const std::string kSim = KORLIN_SIM;

// The ```sh block after the README's "<!-- walk-through: NAME -->".
std::string WalkThrough(const std::string& name) {
  std::ifstream in(std::string(SOURCE_DIR) + "/README.md");
  std::ostringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const std::size_t marker = readme.find("<!-- walk-through: " + name + " -->");
  if (marker == std::string::npos) return "";
  const std::string fence = "```sh\n";
  const std::size_t start = readme.find(fence, marker);
  const std::size_t end = readme.find("```", start + fence.size());
  if (start == std::string::npos || end == std::string::npos) return "";
  return readme.substr(start + fence.size(), end - start - fence.size());
}

std::string Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

// The block's lines, and after each one sent to the background a wait until
// the virtual adapters show one more started channel.
std::string AsPersonTypesIt(const std::string& block) {
  const std::string started = "\"$(" + kSim + " ctl list | grep -o ',started' | wc -l)\"";
  std::string script;
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);) {
    const bool background = std::regex_search(line, std::regex(R"([^&]&\s*(#.*)?$)"));
    if (background) script += "before=" + started + "\n";
    script += line + "\n";
    if (background) {
      script += "tries=0; until [ " + started +
                " -gt \"$before\" ]; do tries=$((tries + 1)); [ $tries -lt 400 ] || exit 3; "
                "sleep 0.025; done\n";
    }
  }
  return script;
}

TEST(Readme, TheWalkThroughWorksAsWrittenInItsOrder) {
  const std::string first = WalkThrough("terminal 1");
  const std::string second = WalkThrough("terminal 2");
  ASSERT_NE(first, "");
  ASSERT_NE(second, "");
  TemporaryDirectory scratch;
  const std::string checkout = scratch.Path() + "/checkout";
  const std::string home = scratch.Path() + "/home";
  ASSERT_EQ(::mkdir(checkout.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((checkout + "/build").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(BINARY_DIR, (checkout + "/build/linux").c_str()), 0);
  ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
  const std::vector<std::string> session = {"HOME=" + home, "XDG_RUNTIME_DIR", "KORLIN_DEVICE_DIR"};
  auto shell = [&](const std::string& script) {
    return std::vector<std::string>{"/bin/sh", "-c", "cd \"$0\" && exec /bin/sh -e \"$1\"",
                                    checkout, script};
  };

  Process sim(shell(Write(scratch.Path() + "/terminal1.sh", first)), session, /*ownGroup=*/true);
  ASSERT_TRUE(sim.WaitForOut(home + "/.korlin/sim01\n")) << sim.Err();
  Process tool(shell(Write(scratch.Path() + "/terminal2.sh", AsPersonTypesIt(second))), session,
               /*ownGroup=*/true);
  const Finished done = tool.Wait(120);
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  std::istringstream lines(done.out);
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  const auto find = [&](const std::string& pattern, std::size_t from) {
    while (from < seen.size() && !std::regex_match(seen[from], std::regex(pattern))) ++from;
    return from;
  };
  // The steps in their order ...
  const std::string steps[] = {
      R"(0 +\S+/\.korlin/sim00 +korlin-sim +KORLIN-SIM .*)",             // list
      R"(korlin0\.0: 2000 frames sent in .*: 2000 accepted, 0 failed)",  // gen
      R"(\(\d{10}\.\d{6}\) korlin1\.[01] 123#[0-9A-F]{16})",             // tail of the second dump
      R"(korlin1  KORLIN-SIM  \S+  500k)",                               // status
  };
  std::size_t at = 0;
  for (const std::string& pattern : steps) {
    at = find(pattern, at);
    ASSERT_LT(at, seen.size()) << "missing, or out of order: " << pattern << "\n" << done.out;
  }
  // ... and between the first two, send's line and the first dump's, which
  // write to the terminal side by side.
  for (const std::string pattern :
       {R"(korlin0\.0: 2 frames sent)", R"(\(\d{10}\.\d{6}\) korlin1\.0 123#DEADBEEF)",
        R"(\(\d{10}\.\d{6}\) korlin1\.0 1FFFFFFF#R)"}) {
    EXPECT_LT(find(pattern, 0), find(steps[1], 0)) << pattern << "\n" << done.out;
  }
  // Ctrl-C in the first terminal: korlin-sim takes its adapters down (the
  // script's shell itself ends by the signal, as no terminal's shell does).
  sim.Signal(SIGINT);
  const Finished stopped = sim.Wait();
  EXPECT_EQ(stopped.err, "");
  EXPECT_NE(::access((home + "/.korlin").c_str(), F_OK), -1);
  EXPECT_EQ(::access((home + "/.korlin/sim00").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace korlin::tools::testing
