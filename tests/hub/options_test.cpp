// SPDX-License-Identifier: MIT
// korlin-hub's options and the address rules: what they take, and one line
// naming the option for what they refuse.
#include "hub/daemon/options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "hub/net/address_rules.h"

namespace korlin::hub {
namespace {

// Options without a channel act as defaults, and a channel's own words win. Channel 0.0 keeps 250k
// and read-only, 1.1 replaces the rate through ":1M", and 2.0 gives the same register pair
// outright through btr.
TEST(HubOptions, ChannelWordsOverTheDefaults) {
  const HubOptions o =
      ParseOptions({"--bitrate", "250k", "--read-only", "--channel", "0.0", "--channel",
                    "korlin1.1:1M listen-only configurable", "--channel",
                    "2.0 btr 0x00,0x14 acceptance 0x24600000:0x001FFFFF"});
  ASSERT_EQ(o.fanout.channels.size(), 3u);
  const ChannelSettings& a = o.fanout.channels[0];
  EXPECT_EQ(a.ref, (tools::ChannelRef{0, 0}));
  EXPECT_EQ(a.setup.timing, (tools::BusTiming{0x01, 0x1C}));
  EXPECT_TRUE(a.readOnly);
  const ChannelSettings& b = o.fanout.channels[1];
  EXPECT_EQ(b.ref, (tools::ChannelRef{1, 1}));
  EXPECT_EQ(b.setup.timing, (tools::BusTiming{0x00, 0x14}));
  EXPECT_TRUE(b.setup.listenOnly);
  EXPECT_TRUE(b.configurable);
  const ChannelSettings& c = o.fanout.channels[2];
  EXPECT_EQ(c.setup.timing, (tools::BusTiming{0x00, 0x14}));
  EXPECT_EQ(c.setup.acceptance, (tools::AcceptanceFilter{0x24600000, 0x001FFFFF}));
  // No --listen was given, so this is the default: loopback, which needs no --allow.
  EXPECT_EQ(net::EndpointText(o.listen), "127.0.0.1:29536");
}

TEST(HubOptions, ConfigFileLinesComeFirst) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array, not a pointer
  // to a literal.
  char path[] = "/tmp/korlin-hub-conf-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // The stream lives in its own block so that its destructor flushes and closes the file before
    // ParseOptions reads it.
    std::ofstream out(path);
    out << "# served channels\nchannel 0.0:1M listen-only\n\nlisten 0.0.0.0:29600  # all\n"
           "allow 192.168.7.0/24\nbeacon\n";
  }
  const HubOptions o = ParseOptions({"--config", path, "--channel", "0.1"});
  // The options are already parsed, so the file goes before the first ASSERT could leave the test
  // early.
  std::remove(path);
  ASSERT_EQ(o.fanout.channels.size(), 2u);
  // The file's channel is at index 0, ahead of 0.1 from the command line.
  EXPECT_TRUE(o.fanout.channels[0].setup.listenOnly);
  EXPECT_EQ(net::EndpointText(o.listen), "0.0.0.0:29600");
  EXPECT_TRUE(o.beacon);
}

TEST(HubOptions, RefusalsNameTheOption) {
  struct {
    std::vector<std::string> args;
    // A fragment that must occur in the exception's text, not the whole message.
    const char* named;
  } const cases[] = {
      {{}, "--channel: give at least one channel"},
      {{"--channel", "0.2"}, "--channel '0.2'"},
      {{"--channel", "0.0:7k"}, "--channel '0.0:7k'"},
      {{"--channel", "0.0 fast"}, "'fast' is not a channel setting"},
      {{"--channel", "0.0 btr"}, "btr needs a value"},
      {{"--channel", "0.0", "--channel", "korlin0.0"}, "given twice"},
      {{"--channel", "0.0", "--listen", "0.0.0.0:29536"}, "name who may connect with --allow"},
      {{"--channel", "0.0", "--listen", "[::]:29536"}, "name who may connect with --allow"},
      {{"--channel", "0.0", "--listen", "localhost:1"}, "is not an IP address"},
      {{"--channel", "0.0", "--listen", "::1:1"}, "in brackets"},
      {{"--channel", "0.0", "--listen", "127.0.0.1:65536"}, "the port is 1 to 65535"},
      {{"--channel", "0.0", "--allow", "10.0.0.0/33"}, "the prefix is 0 to 32"},
      {{"--channel", "0.0", "--allow", "ten"}, "--allow: 'ten'"},
      {{"--channel", "0.0", "--allow", "::ffff:10.0.0.0/95"}, "the prefix is 96 to 128"},
      {{"--channel", "0.0", "--queue", "1"}, "--queue"},
      {{"--channel", "0.0", "--max-clients", "0"}, "--max-clients"},
      {{"--channel", "0.0", "--frobnicate"}, "--frobnicate: unknown option"},
      {{"--channel", "0.0", "stray"}, "'stray': unexpected argument"},
      {{"--channel"}, "--channel needs a value"},
      {{"--beacon=1", "--channel", "0.0"}, "--beacon takes no value"},
      {{"--config", "/nonexistent/hub.conf"}, "cannot be read"},
  };
  for (const auto& c : cases) {
    try {
      ParseOptions(c.args);
      // Reached only when ParseOptions returned instead of throwing. The first case has no
      // arguments, so back() must not be called on it.
      ADD_FAILURE() << "accepted: " << (c.args.empty() ? "" : c.args.back());
    } catch (const OptionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

TEST(AllowList, AdmitsItsBlocksAndLoopbackOnly) {
  net::AllowList allow;
  std::string error;
  ASSERT_TRUE(allow.Add("192.168.7.0/24", &error)) << error;
  ASSERT_TRUE(allow.Add("10.1.2.3", &error)) << error;
  ASSERT_TRUE(allow.Add("fd00::/8", &error)) << error;
  ASSERT_TRUE(allow.Add("::ffff:172.16.0.0/108", &error)) << error;  // 172.16.0.0/12
  const auto admits = [&](const char* a) { return allow.Admits(boost::asio::ip::make_address(a)); };
  EXPECT_TRUE(admits("192.168.7.200"));
  EXPECT_FALSE(admits("192.168.8.1"));
  EXPECT_TRUE(admits("10.1.2.3"));
  EXPECT_FALSE(admits("10.1.2.4"));
  EXPECT_TRUE(admits("::ffff:192.168.7.1"));  // a dual-stack socket's IPv4 peer
  EXPECT_TRUE(admits("172.31.255.1"));
  EXPECT_TRUE(admits("::ffff:172.20.0.1"));
  EXPECT_FALSE(admits("172.32.0.1"));
  EXPECT_TRUE(admits("fd12::1"));
  EXPECT_FALSE(admits("fe80::1"));
  EXPECT_TRUE(admits("127.0.0.5"));
  EXPECT_TRUE(admits("::1"));
}

}  // namespace
}  // namespace korlin::hub
