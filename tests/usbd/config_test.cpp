// SPDX-License-Identifier: MIT
// Naming devices: VID:PID[:INTERFACE] and the configuration file's lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "usbd/device_match.h"
#include "usbd/options.h"

namespace korlin::test {
namespace {

using usbd::DeviceMatch;

// Gives device names, configuration text and argument lists to the usbd parsers and checks what
// they store and the exact wording of their errors. Results and error lists come back through
// pointers, so each test supplies its own and looks at the errors after a refusal. Where a command
// line names /dev/null as its configuration, it reads an empty file, and the outcome depends on
// the arguments alone. The last test reads the udev rule template from the source tree and needs
// KORLIN_SOURCE_DIR in the environment.
TEST(DeviceMatch, ParsesIdsAndInterface) {
  // Ids are one to four hexadecimal digits, so 12345 is refused. The interface is optional and
  // defaults to 0; 256 is refused, and so is a colon with nothing after it.
  const struct {
    const char* text;
    bool ok;
    DeviceMatch match;
  } cases[] = {
      {"0abc:1234", true, {0x0abc, 0x1234, 0}},
      {"ABCD:ef01:2", true, {0xabcd, 0xef01, 2}},
      {"1:2", true, {1, 2, 0}},
      {"12345:1", false, {}},
      {"0abc", false, {}},
      {"0abc:", false, {}},
      {"0abc:12g4", false, {}},
      {"0abc:1234:256", false, {}},
      {"0abc:1234:", false, {}},
      {"0abc:1234:1:2", false, {}},
  };
  for (const auto& c : cases) {
    DeviceMatch match;
    std::string error;
    EXPECT_EQ(usbd::ParseDeviceMatch(c.text, &match, &error), c.ok) << c.text;
    // The contents of match are checked only after success; a refused text promises nothing about
    // them.
    if (c.ok) {
      EXPECT_EQ(match, c.match) << c.text;
    }
  }
}

TEST(DeviceMatch, ConfigFileNamesEachBadLineByNumber) {
  const std::string text =
      "# adapters on this machine\n"
      "device 0abc:1234\n"
      "\n"
      "device 0abc:1235 interface 1   # the second interface\n"
      "devices 0abc:1236\n"
      "device 0abc\n"
      "device 0abc:1237 interface\n"
      "device 0abc:1238 iface 1\n"
      "device 0abc:1239:1\n";
  std::vector<std::string> errors;
  const auto matches = usbd::ParseConfig(text, "usbd.conf", &errors);
  EXPECT_EQ(matches, (std::vector<DeviceMatch>{{0x0abc, 0x1234, 0}, {0x0abc, 0x1235, 1}}));
  // The checks below index the vector, so the test has to stop here if there are fewer errors.
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0], "usbd.conf:5: unknown keyword \"devices\" (expected: device)");
  EXPECT_EQ(errors[1], "usbd.conf:6: \"0abc\" is not VID:PID (hexadecimal ids)");
  EXPECT_EQ(errors[2], "usbd.conf:7: expected: device VID:PID [interface N]");
  EXPECT_EQ(errors[3], "usbd.conf:8: expected: interface N (0-255) after the ids");
  // The ID:INTERFACE form that ParseDeviceMatch accepts is refused in the file, where the
  // interface is a word of its own.
  EXPECT_EQ(errors[4], "usbd.conf:9: \"0abc:1239:1\" is not VID:PID (hexadecimal ids)");
}

TEST(CommandLine, NoDeviceNamedIsOneError) {
  usbd::CommandLine command;
  std::vector<std::string> errors;
  EXPECT_FALSE(usbd::ParseCommandLine({"--config", "/dev/null"}, &command, &errors));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].find("no device named"), 0u);
}

TEST(CommandLine, DevicesEndpointsAndRoot) {
  usbd::CommandLine command;
  std::vector<std::string> errors;
  ASSERT_TRUE(
      usbd::ParseCommandLine({"--device", "1234:5678", "--device", "1234:5679:1", "--dir", "/tmp/x",
                              "--endpoints", "0x81,0x01,0x82,0x02", "--config", "/dev/null"},
                             &command, &errors));
  // Each --device adds to the list instead of replacing the one before.
  EXPECT_EQ(command.daemon.devices.size(), 2u);
  EXPECT_EQ(command.daemon.root, "/tmp/x");
  // The endpoint addresses keep the order in which they were given.
  EXPECT_EQ(command.daemon.endpointOrder, (std::vector<std::uint8_t>{0x81, 0x01, 0x82, 0x02}));
  // Two addresses are refused where four are needed. Only the return value counts here, since
  // command still holds the results of the first call.
  EXPECT_FALSE(
      usbd::ParseCommandLine({"--endpoints", "0x81,0x01", "--device", "1:2"}, &command, &errors));
}

}  // namespace
}  // namespace korlin::test

namespace korlin::test {
namespace {

TEST(CommandLine, SaysWhatIsWrongWithTheConfigurationAndTheGroup) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--config", "/tmp"}, "/tmp: is a directory, not a configuration file"},
      {{"--config", "/nonexistent/usbd.conf"}, "/nonexistent/usbd.conf: No such file or directory"},
      {{"--device", "1:2", "--group", "no-such-group-here"},
       "--group: no group \"no-such-group-here\" (a group name or number)"},
      {{"--device", "1:2", "--endpoints", "0x81,0x01,0x81,0x01"},
       "--endpoints: \"0x81,0x01,0x81,0x01\" is not four different endpoint addresses"},
  };
  for (const auto& c : cases) {
    usbd::CommandLine command;
    std::vector<std::string> errors;
    std::vector<std::string> args = c.args;
    // Cases without a configuration of their own get the empty one, so that no file on the machine
    // can put another error first.
    if (std::find(args.begin(), args.end(), "--config") == args.end()) {
      args.insert(args.end(), {"--config", "/dev/null"});
    }
    EXPECT_FALSE(usbd::ParseCommandLine(args, &command, &errors));
    ASSERT_FALSE(errors.empty()) << c.error;
    // Only the first error is compared, because more may follow: the --config cases name no device
    // either.
    EXPECT_EQ(errors[0], c.error);
  }
}

TEST(CommandLine, AGroupMayBeGivenByNumber) {
  usbd::CommandLine command;
  std::vector<std::string> errors;
  ASSERT_TRUE(usbd::ParseCommandLine(
      {"--device", "1:2", "--group", "54321", "--config", "/dev/null"}, &command, &errors));
  EXPECT_EQ(command.daemon.group, 54321u);
}

// The daemon gives its group the directories: it must be root or a member.
TEST(CommandLine, AGroupTheDaemonIsNotInIsNamedInTheRefusal) {
  const gid_t group = 54321;
  // The arguments are the wanted group, then the daemon's user, its own group and its further
  // groups; an empty text means no objection. User 0 may give any group, and otherwise either kind
  // of membership is enough. The group -1 stands for none asked for and passes as well.
  EXPECT_EQ(usbd::GroupProblem(group, 0, 0, {}), "");
  EXPECT_EQ(usbd::GroupProblem(group, 1000, group, {}), "");
  EXPECT_EQ(usbd::GroupProblem(group, 1000, 1000, {5, group}), "");
  EXPECT_EQ(usbd::GroupProblem(static_cast<gid_t>(-1), 1000, 1000, {}), "");
  // User 54320 has group 1000 and the further group 5, so 54321 is in neither place.
  const std::string problem = usbd::GroupProblem(group, 54320, 1000, {5});
  EXPECT_NE(problem.find("--group 54321: the daemon's user 54320 is not a member of group 54321"),
            std::string::npos)
      << problem;
}

// The USB node belongs to the daemon's user alone: members of the adapters'
// group reach the sockets, never the device behind the daemon.
TEST(UdevRule, GivesTheNodeToTheDaemonsUserAlone) {
  const char* source = std::getenv("KORLIN_SOURCE_DIR");
  // Building a std::string from a null pointer is undefined, so the test must stop here when the
  // variable is not set.
  ASSERT_NE(source, nullptr);
  std::ifstream rules(std::string(source) + "/src/usbd/70-korlin-usbd.rules.in");
  ASSERT_TRUE(rules);
  // Counts the rules looked at; without it a template with no rules would pass every check in the
  // loop.
  int rulesSeen = 0;
  for (std::string line; std::getline(rules, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++rulesSeen;
    EXPECT_NE(line.find("OWNER=\"korlin-usbd\""), std::string::npos) << line;
    EXPECT_NE(line.find("MODE=\"0600\""), std::string::npos) << line;
    // A GROUP= entry would hand the node to a group, even with the right owner.
    EXPECT_EQ(line.find("GROUP="), std::string::npos) << line;
  }
  EXPECT_EQ(rulesSeen, 1);
}

}  // namespace
}  // namespace korlin::test
