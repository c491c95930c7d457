// SPDX-License-Identifier: MIT
// korlinctl dump's arguments and lines: candump's options, filters and the
// two line formats, laid out as candump 2020.11 lays them out.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tools/dump_format.h"
#include "tools/dump_options.h"
#include "tools/error_frame.h"

namespace korlin::tools {
namespace {

// Builds CAN frames by hand, runs them through DumpPrinter and compares the text exactly, then
// turns argument lists into DumpSettings and checks the fields or the message of the UsageError.
// Lines feeds a whole list to one printer, so what a printer remembers from earlier frames shows
// in the expected text; Settings does the like for the argument tests. The tests that print dates
// first set TZ to UTC for the whole process, as the result depends on the local time zone.
SocketCanFrame Frame(std::uint32_t id, std::vector<std::uint8_t> data) {
  SocketCanFrame frame;
  frame.id = id;
  frame.length = static_cast<std::uint8_t>(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) frame.data[i] = data[i];
  return frame;
}

const SocketCanFrame kStandard = Frame(0x123, {0xDE, 0xAD, 0xBE, 0xEF});
const SocketCanFrame kExtended = Frame(0x12345678 | kExtendedFlag, {0x11, 0x22});
// A remote request carries a length but no data. Frame would take the length from the empty data
// and give 0, so it is set afterwards; the log line then ends in R2.
const SocketCanFrame kRemote = [] {
  SocketCanFrame f = Frame(0x123 | kRemoteFlag, {});
  f.length = 2;
  return f;
}();
// 0x204 joins two error classes, controller problem (0x004) and error counters (0x200). Byte 1,
// 0x04, is the receive warning; the last two bytes are the transmit and receive counters, 0 and
// 0x60 = 96.
const SocketCanFrame kWarning =
    Frame(kErrorFlag | 0x204, {0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60});
// Microseconds since the epoch: divided by 1000000 this is 1700000000 s and a rest of 123456,
// printed as 1700000000.123456.
constexpr std::int64_t kAt = 1700000000123456;

std::string Lines(DumpFormat format, const std::vector<SocketCanFrame>& frames) {
  DumpPrinter printer(format);
  std::string out;
  for (const SocketCanFrame& f : frames) out += printer.Line(kAt, "korlin0.1", f);
  return out;
}

TEST(DumpLines, LogFormatAsCandumpL) {
  // The error flag stays in the printed identifier (0x20000000 | 0x204 gives 20000204); the
  // extended flag does not, and eight digits show it instead.
  EXPECT_EQ(Lines({}, {kStandard, kExtended, kRemote, kWarning}),
            "(1700000000.123456) korlin0.1 123#DEADBEEF\n"
            "(1700000000.123456) korlin0.1 12345678#1122\n"
            "(1700000000.123456) korlin0.1 123#R2\n"
            "(1700000000.123456) korlin0.1 20000204#0004000000000060\n");
  // Names right-aligned to the longest (korlin10.0 beside it); -x's direction.
  EXPECT_EQ(Lines({.direction = true, .nameWidth = 10}, {kStandard}),
            "(1700000000.123456)  korlin0.1 123#DEADBEEF R\n");
}

TEST(DumpLines, ScreenFormatAsCandump) {
  // Standard identifiers are indented once an extended one was shown.
  EXPECT_EQ(Lines({.screen = true}, {kStandard, kExtended, kStandard, kRemote}),
            "  korlin0.1  123   [4]  DE AD BE EF\n"
            "  korlin0.1  12345678   [2]  11 22\n"
            "  korlin0.1       123   [4]  DE AD BE EF\n"
            "  korlin0.1       123   [2]  remote request\n");
  // On the screen the direction stands before the identifier as "RX - -", not as the single R that
  // ends a log line.
  EXPECT_EQ(Lines({.screen = true, .stamps = 'a', .direction = true}, {kStandard}),
            " (1700000000.123456)  korlin0.1  RX - -  123   [4]  DE AD BE EF\n");
  // The ASCII column and the error mark at one place behind the data.
  EXPECT_EQ(Lines({.screen = true, .ascii = true}, {Frame(0x7FF, {'A', 'b', 0x00, '~'}), kWarning}),
            "  korlin0.1  7FF   [4]  41 62 00 7E               'Ab.~'\n"
            "  korlin0.1  20000204   [8]  00 04 00 00 00 00 00 60   ERRORFRAME\n");
  // With errorWords one call of Line returns several lines of text, the decoded ones each after a
  // tab.
  EXPECT_EQ(Lines({.screen = true, .errorWords = true}, {kWarning}),
            "  korlin0.1  20000204   [8]  00 04 00 00 00 00 00 60   ERRORFRAME\n"
            "\tcontroller-problem{rx-error-warning}\n"
            "\terror-counter-tx-rx{{0}{96}}\n");
}

// can-utils' log2long prints a log in candump's screen format (indented,
// with the ASCII column) with the same code as candump: the lines of the
// log korlinctl writes come out as korlinctl's own screen lines.
TEST(DumpLines, ScreenFormatIsWhatCanUtilsMakeOfTheLog) {
  if (std::system("command -v log2long >/dev/null 2>&1") != 0) GTEST_SKIP() << "no can-utils";
  // The extended frame comes first so that our printer indents every standard one after it, as
  // log2long does. The others try the edges: an unprintable 0x7F beside '~', no data at all, the
  // highest identifier with eight bytes.
  const std::vector<SocketCanFrame> frames = {
      kExtended,
      kStandard,
      kRemote,
      kWarning,
      Frame(0x7FF, {'A', 'b', 0x00, '~', 0x7F}),
      Frame(0x000, {}),
      Frame(0x1FFFFFFF | kExtendedFlag, {1, 2, 3, 4, 5, 6, 7, 8})};
  std::string log;
  for (const SocketCanFrame& f : frames) log += DumpPrinter({}).Line(kAt, "korlin0.1", f);
  std::string input = ::testing::TempDir() + "/korlin-log2long-XXXXXX";
  // mkstemp writes the real name over the X's in place, so from here on input names the file that
  // log2long reads and that is removed.
  const int fd = ::mkstemp(input.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, log.data(), log.size()), static_cast<ssize_t>(log.size()));
  ::close(fd);
  std::FILE* pipe = ::popen(("log2long < '" + input + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string theirs;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) theirs += buffer;
  ASSERT_EQ(::pclose(pipe), 0);
  std::remove(input.c_str());
  DumpPrinter ours({.screen = true, .ascii = true});
  std::string mine;
  for (const SocketCanFrame& f : frames) {
    // The printer has no stamps switched on and its line starts with two spaces, so the stamp that
    // log2long copies from the log is put in front by hand.
    mine += "(1700000000.123456)" + ours.Line(kAt, "korlin0.1", f);
  }
  EXPECT_EQ(mine, theirs);
}

TEST(DumpLines, ScreenStampsSinceTheLineBeforeOrTheFirst) {
  // 'd' counts from the line before, 'z' from the first. With lines at 0, 1.5, 1.75 and 1.0 s, 'd'
  // gives 0, 1.5, 0.25 and then -0.75, shown as 0; 'z' gives 1.0 for the last.
  for (const auto& [stamps, expected] :
       {std::pair{'d', "(000.000000) |(001.500000) |(000.250000) |(000.000000) "},
        std::pair{'z', "(000.000000) |(001.500000) |(001.750000) |(001.000000) "}}) {
    // A new printer for each kind of stamp, since the first line a printer sees is where its times
    // start.
    DumpPrinter printer({.screen = true, .stamps = stamps});
    std::string seen;
    // The last one earlier than the one before: no negative time.
    for (const std::int64_t at : {kAt, kAt + 1500000, kAt + 1750000, kAt + 1000000}) {
      const std::string line = printer.Line(at, "k", kStandard);
      // Skips the leading space and takes "(000.000000) ", 13 characters with the space behind it.
      seen += (seen.empty() ? "" : "|") + line.substr(1, 13);
    }
    EXPECT_EQ(seen, expected) << stamps;
  }
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  DumpPrinter dated({.screen = true, .stamps = 'A'});
  EXPECT_EQ(dated.Line(kAt, "k", kStandard),
            " (2023-11-14 22:13:20.123456)  k  123   [4]  DE AD BE EF\n");
}

DumpSettings Settings(const std::vector<std::string>& args) {
  Options options(DumpOptions());
  options.Parse(args);
  return DumpSettingsFrom(options);
}

TEST(DumpArguments, EachChannelTakesItsOwnFiltersOrTheCommonOnes) {
  // "1.0" brings its own filter and error mask, so neither --filter nor -e touches it. "0" names
  // no channel and becomes two targets, channels 0 and 1, which makes three in all.
  const DumpSettings s =
      Settings({"1.0,123:7FF,#4", "0", "--filter", "456:7FF", "--filter=789:7FF", "-e"});
  ASSERT_EQ(s.targets.size(), 3u);
  EXPECT_EQ(s.targets[0].device, 1u);
  EXPECT_EQ(s.targets[0].frames, (std::vector<FrameFilter>{{0x123, 0x7FF, false}}));
  EXPECT_EQ(s.targets[0].errorMask, 0x4u);
  for (const DumpTarget& t : {s.targets[1], s.targets[2]}) {
    EXPECT_EQ(t.device, 0u);
    EXPECT_EQ(t.frames, (std::vector<FrameFilter>{{0x456, 0x7FF, false}, {0x789, 0x7FF, false}}));
    EXPECT_EQ(t.errorMask, 0x1FFFFFFFu);  // -e: every class
  }
  EXPECT_EQ(s.targets[1].channel, 0);
  EXPECT_EQ(s.targets[2].channel, 1);
  EXPECT_EQ(Settings({"0.0"}).targets[0].errorMask, 0u);  // no error frames unless asked
  // A filter of the form #MASK sets the error mask, read as hexadecimal.
  EXPECT_EQ(Settings({"0.0", "--filter", "#80"}).targets[0].errorMask, 0x80u);
}

TEST(DumpArguments, CandumpsLettersChooseTheFormatAndTheEnd) {
  // -T is in milliseconds and idle in seconds: 250 gives 0.25.
  DumpSettings s = Settings({"0", "-n", "5", "-T", "250", "-tz", "-x"});
  EXPECT_EQ(s.limit, 5u);
  EXPECT_DOUBLE_EQ(s.idle, 0.25);
  EXPECT_TRUE(s.format.screen);
  EXPECT_EQ(s.format.stamps, 'z');
  EXPECT_TRUE(s.format.direction);
  EXPECT_TRUE(s.text);
  s = Settings({"0", "-L", "-ta"});  // as candump: -L keeps the log format
  EXPECT_FALSE(s.format.screen);
  // The width is that of the longest name: korlin10.1 has 10 characters, korlin0.0 only 9.
  s = Settings({"10.1", "0.0", "-a"});
  EXPECT_TRUE(s.format.screen && s.format.ascii);
  EXPECT_EQ(s.format.nameWidth, 10u);
  s = Settings({"0", "-l"});
  EXPECT_TRUE(s.logFile);
  EXPECT_FALSE(s.text);  // as candump -l: nothing on standard output
  EXPECT_EQ(Settings({"0", "--pcap", "-"}).pcap, "-");
}

TEST(DumpArguments, WrongOnesNameThemselves) {
  // Each message is only the beginning of the expected one. In the first case "1" means all
  // channels of device 1 and so names 1.0 a second time.
  struct {
    std::vector<std::string> args;
    const char* message;
  } const cases[] = {
      {{"1.0", "1"}, "'1': korlin1.0 is named twice"},
      {{"1.0,12"}, "'1.0,12': '12' is not ID:MASK"},
      {{"0", "-t", "x"}, "--timestamp: 'x' is not a (absolute)"},
      {{"0", "-t", "ad"}, "--timestamp: 'ad'"},
      {{"0", "-L", "-a"}, "--ascii: not with --log-format"},
      {{"0", "--pcap", "f", "-ta"}, "--timestamp: not with --pcap"},
      {{"0", "-T", "0"}, "--timeout: '0' is not a number from 1"},
      {{"0", "-n", "0"}, "--count: '0'"},
  };
  for (const auto& c : cases) {
    try {
      Settings(c.args);
      ADD_FAILURE() << c.message;
    } catch (const UsageError& e) {
      // rfind with position 0 can match only at the start, so this compares a prefix and leaves
      // the rest of the message free.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST(DumpArguments, TheLogFileIsNamedAsCandumpNamesIt) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(CandumpLogName(1700000000), "candump-2023-11-14_221320.log");
}

}  // namespace
}  // namespace korlin::tools
