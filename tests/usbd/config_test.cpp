// Naming devices: VID:PID[:INTERFACE] and the configuration file's lines.
#include <gtest/gtest.h>

#include "usbd/device_match.h"
#include "usbd/options.h"

namespace korlin::test {
namespace {

using usbd::DeviceMatch;

TEST(DeviceMatch, ParsesIdsAndInterface) {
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
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[0], "usbd.conf:5: unknown keyword \"devices\" (expected: device)");
  EXPECT_EQ(errors[1], "usbd.conf:6: \"0abc\" is not VID:PID (hexadecimal ids)");
  EXPECT_EQ(errors[2], "usbd.conf:7: expected: device VID:PID [interface N]");
  EXPECT_EQ(errors[3], "usbd.conf:8: expected: interface N (0-255) after the ids");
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
  EXPECT_EQ(command.daemon.devices.size(), 2u);
  EXPECT_EQ(command.daemon.root, "/tmp/x");
  EXPECT_EQ(command.daemon.endpointOrder, (std::vector<std::uint8_t>{0x81, 0x01, 0x82, 0x02}));
  EXPECT_FALSE(
      usbd::ParseCommandLine({"--endpoints", "0x81,0x01", "--device", "1:2"}, &command, &errors));
}

}  // namespace
}  // namespace korlin::test
