// SPDX-License-Identifier: MIT
// The socketcand text both ways: the client's groups and commands (every
// malformed one refused with its reason), the hub's groups, and the BCM
// rules' change detection and throttle.
#include "hub/socketcand/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/socketcand/bcm_rules.h"

namespace korlin::hub::socketcand {
namespace {

using Kind = GroupReader::Item::Kind;

// Feeds the pieces to one reader in order, as successive reads from a socket would arrive, so a
// group left open by one piece can be finished by the next. Items of all the pieces collect in one
// list.
std::vector<GroupReader::Item> Read(const std::vector<std::string>& pieces) {
  GroupReader reader;
  std::vector<GroupReader::Item> items;
  for (const std::string& p : pieces) reader.Feed(p.data(), p.size(), &items);
  return items;
}

TEST(GroupReader, CutsGroupsAcrossReadsWithOrWithoutWhitespace) {
  // The first cut falls inside a name and the second before a closing bracket. The text keeps its
  // inner spaces, and the whitespace between groups yields no item, hence three.
  const auto items = Read({"< open ko", "rlin0.0 >< rawmode >\n  < echo", " >"});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].text, " open korlin0.0 ");
  EXPECT_EQ(items[1].text, " rawmode ");
  EXPECT_EQ(items[2].text, " echo ");
}

TEST(GroupReader, ReportsGarbageOncePerRunAndSkipsTooLongGroups) {
  // The digits alone fill kMaxGroup, so the "send" in front puts the group over the limit.
  const std::string huge = "< send " + std::string(kMaxGroup, '1') + " >";
  const auto items = Read({"junk more junk < echo > x", huge, "< echo >"});
  // In order: the leading words as one garbage item, the echo, the stray x, the oversized group as
  // a single item without its contents, and the echo after it, which shows that the reader finds
  // its place again.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].kind, Kind::kGarbage);
  EXPECT_EQ(items[1].kind, Kind::kGroup);
  EXPECT_EQ(items[2].kind, Kind::kGarbage);
  EXPECT_EQ(items[3].kind, Kind::kTooLong);
  EXPECT_EQ(items[4].kind, Kind::kGroup);
  EXPECT_EQ(items[4].text, " echo ");
}

TEST(ParseCommand, TakesWhatClientsSend) {
  Command c;
  std::string error;
  ASSERT_TRUE(ParseCommand(" send 123 4 de ad b e ", &c, &error)) << error;
  EXPECT_EQ(c.verb, Command::Verb::kSend);
  EXPECT_EQ(c.frame.canId, 0x123u);
  EXPECT_EQ(c.frame.isExtended, 0);
  EXPECT_EQ(c.frame.length, 4);
  EXPECT_EQ(c.frame.data[0], 0xDE);
  // Bytes may be written with one digit: "b e" are two bytes, 0x0B and 0x0E, not one 0xBE.
  EXPECT_EQ(c.frame.data[3], 0x0E);
  // Eight digits, or a value beyond 7FF (python-can writes ids unpadded): extended.
  ASSERT_TRUE(ParseCommand("send 00000123 0", &c, &error)) << error;
  EXPECT_EQ(c.frame.isExtended, 1);
  ASSERT_TRUE(ParseCommand("send 12345 1 ff", &c, &error)) << error;
  EXPECT_EQ(c.frame.isExtended, 1);
  // A remote frame carries a length but no data bytes, so 8 stands alone here.
  ASSERT_TRUE(ParseCommand("sendrtr 7FF 8", &c, &error)) << error;
  EXPECT_EQ(c.frame.isRemote, 1);
  EXPECT_EQ(c.frame.length, 8);
  ASSERT_TRUE(ParseCommand("add 1 500000 123 2 11 22", &c, &error)) << error;
  // Seconds and microseconds are joined into one period: 1 * 1000000 + 500000.
  EXPECT_EQ(c.micros, 1500000u);
  ASSERT_TRUE(ParseCommand("filter 0 100000 123 2 FF 00", &c, &error)) << error;
  // For a filter, the bytes after the length are the mask rather than frame data.
  EXPECT_EQ(c.mask, (std::vector<std::uint8_t>{0xFF, 0x00}));
  ASSERT_TRUE(ParseCommand("open korlin0.1", &c, &error)) << error;
  EXPECT_EQ(c.name, "korlin0.1");
  ASSERT_TRUE(ParseCommand("recv_own_msgs on", &c, &error)) << error;
  EXPECT_TRUE(c.on);
}

// Each text breaks one rule, and the reason names the command or the offending word. "send 800" is
// refused for its missing length, not its identifier: 800 is beyond 7FF and so is read as an
// extended one.
TEST(ParseCommand, RefusesEveryMalformedCommandWithItsReason) {
  struct {
    const char* text;
    const char* reason;
  } const cases[] = {
      {"", "empty command"},
      {"frobnicate", "unknown command"},
      {"send", "send: missing an identifier"},
      {"send 123", "send: missing a length"},
      {"send 800", "send: missing a length"},
      {"send 123 9", "length '9': 0 to 8"},
      {"send 123 2 11", "length 2 but 1 data byte"},
      {"send 123 1 11 22", "length 1 but 2 data bytes"},
      {"send 123 1 100", "data byte '100'"},
      {"send 123 1 zz", "data byte 'zz'"},
      {"send 20000000 0", "identifier '20000000': at most 1FFFFFFF"},
      {"send 123456789 0", "identifier '123456789': 1 to 8"},
      {"send -1 0", "identifier '-1'"},
      {"sendrtr 123 2 11", "length 2 but 1 data byte"},
      {"add 1 1000000 123 0", "microseconds '1000000': 0 to 999999"},
      {"add x 0 123 0", "seconds 'x'"},
      {"add 1 0", "add: missing an identifier"},
      {"filter 0 0 123 2 FF", "length 2 but 1 mask byte"},
      {"subscribe 0 0", "subscribe takes 3 arguments, not 2"},
      {"delete", "delete takes 1 argument, not 0"},
      {"open", "open takes 1 argument, not 0"},
      {"open korlin0.0 korlin0.1", "open takes 1 argument, not 2"},
      {"open abcdefghijklmnopq", "at most 16 characters"},
      {"rawmode now", "rawmode takes 0 arguments, not 1"},
      {"statistics -5", "interval '-5'"},
      {"statistics 99999999999", "interval '99999999999'"},
      {"recv_own_msgs maybe", "on or off"},
      {"send 123 1 1\x01", "printable ASCII"},
      {"send 123 1 \xff", "printable ASCII"},
  };
  for (const auto& c : cases) {
    // Both are new for each case, so a message left by an earlier refusal cannot satisfy a later
    // one.
    Command command;
    std::string error;
    EXPECT_FALSE(ParseCommand(c.text, &command, &error)) << c.text;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << ": " << error;
  }
}

// Builds a frame event. The data must fit the frame's array, as the copy does not check it. The
// default time prints as 1700000000.123456, so the expected texts below can be read off it.
Event FrameEvent(std::uint32_t id, bool extended, std::vector<std::uint8_t> data,
                 std::int64_t micros = 1700000000123456) {
  Event e;
  e.micros = micros;
  e.frame.canId = id;
  e.frame.isExtended = extended ? 1 : 0;
  e.frame.length = static_cast<std::uint8_t>(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) e.frame.data[i] = data[i];
  return e;
}

TEST(AppendEvent, WritesTheGroupsDaemonsPrintWithANewlineBefore) {
  std::string out;
  AppendEvent(FrameEvent(0x123, false, {0x11, 0x22, 0xAB}), &out);
  EXPECT_EQ(out, "\n< frame 123 1700000000.123456 1122AB >");
  // AppendEvent adds to the string and does not replace it, so it is emptied before each further
  // group.
  out.clear();
  // An extended identifier is padded to eight digits, and 5 microseconds to six decimals, so that
  // 5 does not read as half a second.
  AppendEvent(FrameEvent(0x1F, true, {}, 5), &out);
  EXPECT_EQ(out, "\n< frame 0000001F 0.000005  >");  // no data: two spaces, as python-can parses
  out.clear();
  Event rtr = FrameEvent(0x7FF, false, {});
  rtr.frame.isRemote = 1;
  rtr.frame.length = 4;
  AppendEvent(rtr, &out);
  // With no data bytes to count, an rtr group states its length, here 4, after the time.
  EXPECT_EQ(out, "\n< rtr 7FF 1700000000.123456 4 >");
  out.clear();
  Event status = FrameEvent(0, false, {0x00, 0x80, 0x80});
  status.kind = Event::Kind::kStatus;
  status.frame.statusCode = KORLIN_STATUS_ERROR_PASSIVE;
  AppendEvent(status, &out);
  // 204 is hexadecimal and joins two SocketCAN error class bits, 0x200 and 0x004. The three data
  // bytes of the status are not printed.
  EXPECT_EQ(out, "\n< error 204 1700000000.123456 >");  // controller problem, counters
  out.clear();
  AppendError("bad <input>", &out);
  // Angle brackets delimit groups, so inside a message they become question marks; otherwise the
  // client would see the group end early.
  EXPECT_EQ(out, "\n< error bad ?input? >");
}

// Offer answers whether to deliver the frame now. False means either that it is of no interest or
// that it is held until its throttle time has passed, when TakeDue hands it out. Times are passed
// in as microseconds, so the test needs no real clock.
TEST(BcmRules, FilterDeliversChangesUnderTheMaskAtMostOncePerThrottle) {
  BcmRules rules;
  // With the mask FF 00 only the first byte counts as a change.
  rules.Set(0x123, false, 100000, {0xFF, 0x00});
  EXPECT_TRUE(rules.Offer(FrameEvent(0x123, false, {1, 1}), 0));    // the first
  EXPECT_FALSE(rules.Offer(FrameEvent(0x123, false, {1, 2}), 10));  // unmasked byte only
  EXPECT_FALSE(rules.Offer(FrameEvent(0x124, false, {9, 9}), 20));  // no rule
  EXPECT_FALSE(rules.Offer(FrameEvent(0x123, false, {2, 2}), 30));  // changed, throttled: held
  EXPECT_FALSE(rules.Offer(FrameEvent(0x123, false, {3, 2}), 40));  // the newer one held
  ASSERT_TRUE(rules.NextDue().has_value());
  // The last delivery was at 0 and the throttle is 100000, so the held frame is due at exactly
  // 100000, and not yet at 99999 below.
  EXPECT_EQ(*rules.NextDue(), 100000);
  std::vector<Event> due;
  rules.TakeDue(99999, &due);
  EXPECT_TRUE(due.empty());
  rules.TakeDue(100000, &due);
  ASSERT_EQ(due.size(), 1u);
  // Only the newest held frame survives: 3 replaced 2.
  EXPECT_EQ(due[0].frame.data[0], 3);
  // A full throttle time has passed since the delivery at 100000, so a change goes straight out
  // again.
  EXPECT_TRUE(rules.Offer(FrameEvent(0x123, false, {4, 2}), 200000));
  // Remove tells whether there was such a rule, so the second call answers false.
  EXPECT_TRUE(rules.Remove(0x123, false));
  EXPECT_FALSE(rules.Remove(0x123, false));
}

TEST(BcmRules, SubscribeDeliversEveryFrameOfItsIdentifierAndFormat) {
  BcmRules rules;
  // An empty mask with throttle 0 lets repeated equal data through. The format is part of the key:
  // the standard frame with the same number finds no rule.
  rules.Set(0x123, true, 0, {});
  EXPECT_TRUE(rules.Offer(FrameEvent(0x123, true, {1}), 0));
  EXPECT_TRUE(rules.Offer(FrameEvent(0x123, true, {1}), 1));
  EXPECT_FALSE(rules.Offer(FrameEvent(0x123, false, {1}), 2));
}

}  // namespace
}  // namespace korlin::hub::socketcand
