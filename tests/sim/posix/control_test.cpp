// SPDX-License-Identifier: MIT
// The control commands a running daemon takes.
#include "sim/posix/control.h"

#include <gtest/gtest.h>

namespace korlin::sim {
namespace {

// Feeds text commands to a private simulator and checks both the answer and the state each leaves
// behind, then checks the parser for frame text on its own. The command table runs in order
// against one adapter, which can be named by index or as sim00, so later lines and the register
// checks depend on earlier ones.
TEST(Control, CommandsAndTheirRefusals) {
  auto sim = Simulator::Private();
  Adapter* a = sim->AddAdapter();
  ASSERT_TRUE(a);
  const struct {
    const char* line;
    bool ok;
  } cases[] = {
      {"list", true},
      {"reply 0 1 drop 1", true},
      {"reply sim00 0x0E delay 1500", true},
      {"reply 0 1 bogus", false},
      {"ack 0 shorten 2 3", true},
      {"ack 0 shorten", false},
      {"status 0 1 0xE4 5", true},
      {"status 0 2 0xE1", false},
      {"counters 0 0 0 130", true},
      {"busoff 0 1", true},
      {"busoff 0 2", false},
      {"frame sim00 0 123#1122", true},
      {"frame 0 0 800#", false},
      {"join can1 0 1", true},
      {"leave 0 1", true},
      {"pacing can1 on", true},
      {"unplug 5", false},
      {"fly 0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // Only the start of the answer is compared, because a successful command such as list may add
    // text after "ok".
    const std::string answer = ExecuteControl(*sim, c.line);
    EXPECT_EQ(answer.rfind("ok", 0) == 0, c.ok) << c.line << " -> " << answer;
  }
  EXPECT_TRUE(sim->Bus("can1").Pacing());
  // The counters command set this on channel 0; the later busoff went to channel 1 and so leaves
  // the 130 alone.
  EXPECT_EQ(a->Register(0, kRegTxErrorCounter), 130);
  EXPECT_EQ(a->Register(1, kRegArbitrationLost), 5);

  EXPECT_EQ(ExecuteControl(*sim, "stall 0 frames on"), "ok");
  EXPECT_TRUE(a->IsStalled(PipeRole::kFramesOut));
  EXPECT_EQ(ExecuteControl(*sim, "clear 0"), "ok");
  EXPECT_FALSE(a->IsStalled(PipeRole::kFramesOut));
  EXPECT_EQ(ExecuteControl(*sim, "unplug sim00"), "ok");
  // An unplugged adapter stays in the list with its path.
  EXPECT_NE(ExecuteControl(*sim, "list").find("sim00 " + sim->PathOf(*a) + " unplugged"),
            std::string::npos);
}

// The number of identifier digits picks the format, not the value: 00000001 is extended although 1
// would fit a standard frame. Three digits must stay within 0x7FF, data needs whole bytes, at most
// eight, and R may carry a DLC without data.
TEST(Control, FrameText) {
  const struct {
    const char* text;
    bool ok;
    std::uint32_t id;
    bool extended, remote;
    std::uint8_t dlc;
  } cases[] = {
      {"123#1122", true, 0x123, false, false, 2},
      {"1FFFFFFF#", true, 0x1FFFFFFF, true, false, 0},
      {"00000001#0102030405060708", true, 1, true, false, 8},
      {"7FF#R", true, 0x7FF, false, true, 0},
      {"7FF#R4", true, 0x7FF, false, true, 4},
      {"800#", false, 0, false, false, 0},
      {"123#112", false, 0, false, false, 0},
      {"123#010203040506070809", false, 0, false, false, 0},
      {"#11", false, 0, false, false, 0},
      {"123", false, 0, false, false, 0},
  };
  for (const auto& c : cases) {
    BusFrame f;
    ASSERT_EQ(ParseFrameText(c.text, &f), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(f.id, c.id) << c.text;
    EXPECT_EQ(f.extended, c.extended) << c.text;
    EXPECT_EQ(f.remote, c.remote) << c.text;
    EXPECT_EQ(f.dlc, c.dlc) << c.text;
  }
}

}  // namespace
}  // namespace korlin::sim
