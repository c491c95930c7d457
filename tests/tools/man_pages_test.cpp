// SPDX-License-Identifier: MIT
// The man pages and --help agree: every option that --help lists (of each
// korlinctl command, of korlin-sim) is in the program's man page, and every
// long option a man page names is one that --help lists.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/process.h"

namespace korlin::tools::testing {
namespace {

const std::string kKorlinctl = KORLINCTL;
const std::string kSim = KORLIN_SIM;

// The page as it reads: "\-" is "-", font changes and "\%" left out.
std::string ManText(const std::string& name) {
  std::ifstream in(std::string(MAN_DIR) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  std::string page = std::regex_replace(text.str(), std::regex(R"(\\-)"), "-");
  return std::regex_replace(page, std::regex(R"(\\f[BIRP]|\\%|\\&)"), "");
}

// The options in the left column of --help's option lines ("  -e, --extended  ...").
std::set<std::string> HelpOptions(const std::string& help) {
  std::set<std::string> options;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  -", 0) != 0) continue;
    const std::string column = line.substr(0, line.find("  ", 2));
    const std::regex option(R"((^|[ ,])(--?[A-Za-z][-a-z]*))");
    for (auto it = std::sregex_iterator(column.begin(), column.end(), option);
         it != std::sregex_iterator(); ++it) {
      options.insert((*it)[2]);
    }
  }
  return options;
}

bool Names(const std::string& page, const std::string& option) {
  return std::regex_search(page, std::regex("(^|[^-A-Za-z])" + option + "([^-A-Za-z]|$)"));
}

void ExpectAgreement(const std::string& pageName, const std::set<std::string>& listed) {
  const std::string page = ManText(pageName);
  ASSERT_FALSE(page.empty()) << pageName;
  for (const std::string& option : listed) {
    EXPECT_TRUE(Names(page, option)) << pageName << " does not name " << option;
  }
  const std::regex longOption(R"(--[a-z][-a-z]*)");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), longOption);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(listed.count(it->str()), 1u)
        << pageName << " names " << it->str() << ", which no --help lists";
  }
}

TEST(ManPages, NameEveryOptionTheHelpListsAndNoOther) {
  const Finished usage = RunToEnd({kKorlinctl, "--help"});
  ASSERT_EQ(usage.status, 0);
  std::set<std::string> listed = {"--help", "--version"};
  std::vector<std::string> commands;
  std::istringstream lines(usage.out.substr(usage.out.find("Commands:")));
  for (std::string line; std::getline(lines, line);) {
    std::smatch command;
    if (std::regex_match(line, command, std::regex(R"(  ([a-z]+) .*)")))
      commands.push_back(command[1]);
  }
  ASSERT_GE(commands.size(), 8u) << usage.out;
  for (const std::string& command : commands) {
    if (command == "sim") continue;  // korlin-sim's, in its own page
    const Finished help = RunToEnd({kKorlinctl, command, "--help"});
    ASSERT_EQ(help.status, 0) << command;
    EXPECT_TRUE(Names(ManText("korlinctl.1"), command)) << command;
    for (const std::string& option : HelpOptions(help.out)) listed.insert(option);
  }
  ExpectAgreement("korlinctl.1", listed);

  const Finished sim = RunToEnd({kSim, "--help"});
  ASSERT_EQ(sim.status, 0);
  ExpectAgreement("korlin-sim.1", HelpOptions(sim.out));
}

}  // namespace
}  // namespace korlin::tools::testing
