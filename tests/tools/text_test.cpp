// SPDX-License-Identifier: MIT
// korlinctl's text: argument values, candump frame text and log lines, load
// patterns, tables. What a user types and what log tools read.
#include <gtest/gtest.h>

#include <string>

#include "tools/args.h"
#include "tools/can_text.h"
#include "tools/error_frame.h"
#include "tools/frame_filter.h"
#include "tools/frame_pattern.h"
#include "tools/report.h"
#include "tools/stamp_clock.h"
#include "tools/table.h"

namespace korlin::tools {
namespace {

// Passes strings to the tools' parsers and compares the frames, timings, filters and options that
// come back, then checks formatted text character for character. Many tests walk a local table of
// cases and name the failing input in the message. Refused input is judged by its wording:
// UsageMessage runs a parser and returns the text of the UsageError it throws, or "(accepted)"
// when nothing is thrown, a text that none of the searches look for. Other exception types are not
// caught here and fail the test. Each test builds its own objects, so the tests share no state and
// can run in any order.
std::string UsageMessage(void (*parse)(const std::string&), const std::string& text) {
  try {
    parse(text);
  } catch (const UsageError& e) {
    return e.what();
  }
  return "(accepted)";
}

// Each text is parsed, checked field by field and printed again, so parser and formatter are held
// to the same notation. In the last case the eight digits select the extended format, the dots
// between data bytes are dropped and the letters become capitals: 1abcdef0#11.22.33 comes back as
// 1ABCDEF0#112233 with length 3.
TEST(FrameText, ParsedFramesPrintAsTheyWereWritten) {
  struct {
    const char* text;
    const char* printed;  // the same when null
    std::uint32_t id;
    bool extended, remote;
    int length;
  } const cases[] = {
      {"123#DEADBEEF", nullptr, 0x123, false, false, 4},
      {"005#", nullptr, 0x5, false, false, 0},
      {"7FF#0102030405060708", nullptr, 0x7FF, false, false, 8},
      {"1FFFFFFF#R", nullptr, 0x1FFFFFFF, true, true, 0},
      {"00000000#", nullptr, 0, true, false, 0},  // eight digits: extended
      {"456#R3", nullptr, 0x456, false, true, 3},
      {"123#r", "123#R", 0x123, false, true, 0},
      {"1abcdef0#11.22.33", "1ABCDEF0#112233", 0x1ABCDEF0, true, false, 3},
  };
  for (const auto& c : cases) {
    const CanFrame frame = ParseFrameText(c.text, "frame");
    EXPECT_EQ(frame.canId, c.id) << c.text;
    EXPECT_EQ(frame.isExtended, c.extended) << c.text;
    EXPECT_EQ(frame.isRemote, c.remote) << c.text;
    EXPECT_EQ(frame.length, c.length) << c.text;
    // Comparing a std::string with a C string compares the characters, not the pointers.
    EXPECT_EQ(FormatFrameText(frame), c.printed ? c.printed : c.text);
  }
}

// The number of digits picks the format before the range is checked: 800 has three digits, so it
// is a standard identifier above 7FF, while 1234 fits neither format. A refusal must quote the
// whole input as well as give the reason, so that a user can find the bad argument in a long
// command line.
TEST(FrameText, MalformedFramesAreRefusedWithTheirText) {
  struct {
    const char* text;
    const char* why;
  } const cases[] = {
      {"123", "write ID#DATA"},
      {"#11", "hex digits"},
      {"123456789#", "3 (standard) or 8 (extended)"},
      {"5#", "3 (standard) or 8 (extended)"},
      {"1234#00", "3 (standard) or 8 (extended)"},
      {"0000#", "3 (standard) or 8 (extended)"},
      {"800#", "at most 7FF"},
      {"20000000#", "at most 1FFFFFFF"},
      {"12G#", "not hexadecimal"},
      {"123#1", "pairs of hex digits"},
      {"123#11.", "pairs of hex digits"},
      {"123#112233445566778899", "at most 8 data bytes"},
      {"123#R9", "length 0 to 8"},
      {"123#RR", "length 0 to 8"},
      {"123##1", "CAN FD"},
  };
  for (const auto& c : cases) {
    // UsageMessage takes a plain function pointer, so the lambda may capture nothing; the label
    // "frame" is therefore written inside it.
    const std::string message =
        UsageMessage([](const std::string& t) { ParseFrameText(t, "frame"); }, c.text);
    // An input that was wrongly accepted fails here too, because "(accepted)" does not contain the
    // quoted text.
    EXPECT_NE(message.find(std::string("frame '") + c.text + "'"), std::string::npos) << message;
    EXPECT_NE(message.find(c.why), std::string::npos) << message;
  }
}

TEST(FrameText, DataAreShownUpToTheLengthAndAtMostEightBytes) {
  CanFrame frame{};
  frame.canId = 0x10;
  // All eight bytes are filled, A0 to A7, so a formatter that read past the length would show A2
  // and later bytes in the first check.
  for (int i = 0; i < 8; ++i) frame.data[i] = static_cast<std::uint8_t>(0xA0 + i);
  frame.length = 2;
  EXPECT_EQ(FormatFrameText(frame), "010#A0A1");
  frame.length = 15;  // a length code above 8 still carries eight bytes
  EXPECT_EQ(FormatFrameText(frame), "010#A0A1A2A3A4A5A6A7");
  // The length is still 15 here, so the requested length of a remote frame is held to 8 as well.
  frame.isRemote = 1;
  EXPECT_EQ(FormatFrameText(frame), "010#R8");
  // Only the identifier's own bits are printed.
  frame = CanFrame{};
  // The frame is standard, so eleven bits count: 0xFFFFF123 & 0x7FF = 0x123.
  frame.canId = 0xFFFFF123;
  EXPECT_EQ(FormatFrameText(frame), "123#");
}

TEST(LogLine, IsTheCandumpLogFormat) {
  CanFrame frame = ParseFrameText("123#11", "frame");
  // The time is given in microseconds: 1000002 is 1 second and 2 microseconds, padded to ten and
  // six digits. The next two arguments are device and channel, joined as korlin3.1.
  EXPECT_EQ(FormatLogLine(1000002, 3, 1, frame), "(0000000001.000002) korlin3.1 123#11");
  EXPECT_EQ(FormatLogLine(1700000000123456, 0, 0, frame), "(1700000000.123456) korlin0.0 123#11");
}

// The pairs are the SJA1000's two timing registers and can be checked against each other. The low
// six bits of the first hold the prescaler less one, so with 0x1C in the second, 0x00 gives 500k
// and 0x31 gives 500k / 50 = 10k. 0x1C makes a bit of 16 time quanta, 0x16 one of 10 and 0x14 one
// of 8, hence 800k and 1M at prescaler 1.
TEST(BitRate, NamesAndNumbersGiveTheSja1000Table) {
  struct {
    const char* text;
    BusTiming timing;
  } const cases[] = {
      {"10k", {0x31, 0x1C}},    {"20k", {0x18, 0x1C}},  {"50k", {0x09, 0x1C}},
      {"100k", {0x04, 0x1C}},   {"125k", {0x03, 0x1C}}, {"250k", {0x01, 0x1C}},
      {"500k", {0x00, 0x1C}},   {"800k", {0x00, 0x16}}, {"1M", {0x00, 0x14}},
      {"500000", {0x00, 0x1C}}, {"500K", {0x00, 0x1C}}, {"1000k", {0x00, 0x14}},
      {"1m", {0x00, 0x14}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseBitRate(c.text), c.timing) << c.text;
    // A timing that can be asked for by rate must also have a name to be shown by.
    EXPECT_FALSE(BitRateName(c.timing).empty());
  }
  // The last two wrap to 500000 and 1000000 in 64 bits when multiplied by their unit.
  for (const char* bad : {"7k", "", "k", "500", "-500k", "0.5M", "500kk", "2305843009213694452k",
                          "18446744073709552M"}) {
    const std::string message = UsageMessage([](const std::string& t) { ParseBitRate(t); }, bad);
    // rfind with position 0 can match only at the start, so this requires the message to begin
    // with the option and the quoted input.
    EXPECT_EQ(message.rfind("--bitrate: '" + std::string(bad) + "'", 0), 0u) << message;
  }
}

// Both bytes are read as hexadecimal with or without 0x: 31 means 0x31, not decimal 31. A value
// above FF, an empty side or a third part is refused under the option's name.
TEST(BusTimingRegisters, AreTwoHexBytes) {
  EXPECT_EQ(ParseBusTiming("0x00,0x1C"), (BusTiming{0x00, 0x1C}));
  EXPECT_EQ(ParseBusTiming("31,1c"), (BusTiming{0x31, 0x1C}));
  for (const char* bad : {"0x100,0x1C", "1C", "0x00,", ",0x1C", "0x00,0x1C,0"}) {
    EXPECT_NE(UsageMessage([](const std::string& t) { ParseBusTiming(t); }, bad).find("--btr"),
              std::string::npos)
        << bad;
  }
}

// Code and mask are hexadecimal, the 0x is optional, and each must fit 32 bits: ffffffff is the
// largest mask, and 0x100000000 is refused instead of being cut to 0.
TEST(AcceptanceFilterText, IsCodeColonMask) {
  EXPECT_EQ(ParseAcceptanceFilter("0x24600000:0x001FFFFF"),
            (AcceptanceFilter{0x24600000, 0x001FFFFF}));
  EXPECT_EQ(ParseAcceptanceFilter("0:ffffffff"), (AcceptanceFilter{0, 0xFFFFFFFF}));
  for (const char* bad : {"12", "0x1:0x100000000", "x:1", ":"}) {
    EXPECT_NE(UsageMessage([](const std::string& t) { ParseAcceptanceFilter(t); }, bad)
                  .find("--acceptance"),
              std::string::npos)
        << bad;
  }
}

// The second argument says whether a channel is required. Without one the channel reads -1, which
// is allowed when the argument is false. The accepted and refused inputs fix the limits: device 31
// and channel 1 pass, 32 and 0.2 do not.
TEST(ChannelRefText, IsDeviceDotChannel) {
  EXPECT_EQ(ParseChannelRef("0", false), (ChannelRef{0, -1}));
  EXPECT_EQ(ParseChannelRef("31.1", true), (ChannelRef{31, 1}));
  EXPECT_EQ(ParseChannelRef("korlin0.1", true), (ChannelRef{0, 1}));  // as korlinctl prints it
  EXPECT_EQ(ParseChannelRef("korlin3", false), (ChannelRef{3, -1}));
  for (const char* bad : {"32", "0.2", "a.b", ".1", "1.", "-1", "1.0.0", " 1"}) {
    EXPECT_NE(UsageMessage([](const std::string& t) { ParseChannelRef(t, false); }, bad)
                  .find("'" + std::string(bad) + "'"),
              std::string::npos)
        << bad;
  }
  // The same short form that passes above is refused once the channel is required, and the message
  // shows the form to write.
  EXPECT_NE(UsageMessage([](const std::string& t) { ParseChannelRef(t, true); }, "3")
                .find("DEVICE.CHANNEL"),
            std::string::npos);
}

// Both bounds are inclusive: with 0 to 10, 10 is accepted and 11 refused. The whole text must be a
// number, so blanks, signs and exponents are errors, and a value too long for 64 bits is refused
// instead of wrapping into range.
TEST(Numbers, AreDecimalOrHexWithinBounds) {
  EXPECT_EQ(ParseUnsigned("10", "--n", 0, 10), 10u);
  EXPECT_EQ(ParseUnsigned("0x10", "--n", 0, 100), 16u);
  for (const char* bad : {"11", "-1", "", "0x", "1e3", " 5", "99999999999999999999999"}) {
    EXPECT_THROW(ParseUnsigned(bad, "--n", 0, 10), UsageError) << bad;
  }
  // A bare number is in seconds and a suffix scales it: 250ms is 0.25 and 1.5min is 1.5 * 60 = 90.
  EXPECT_DOUBLE_EQ(ParseSeconds("0.5", "--duration"), 0.5);
  EXPECT_DOUBLE_EQ(ParseSeconds("250ms", "--duration"), 0.25);
  EXPECT_DOUBLE_EQ(ParseSeconds("2s", "--duration"), 2);
  EXPECT_DOUBLE_EQ(ParseSeconds("1.5min", "--duration"), 90);
  EXPECT_DOUBLE_EQ(ParseSeconds("1h", "--duration"), 3600);
  // The C library's strtod would take nan, inf, 0x10 and 1e3, so these inputs catch a parser that
  // merely hands the text on to it.
  for (const char* bad : {"-1", "x", "", "nan", "inf", ".5s", "0x10", "1e3", "5 s", "2d"}) {
    EXPECT_THROW(ParseSeconds(bad, "--duration"), UsageError) << bad;
  }
}

TEST(OptionsParser, TakesOneLetterFormsAsCanUtilsSpellThem) {
  // An option is declared with its long name first, the name of its value second and its
  // one-letter form last. An empty value name makes it a flag. Lookups use the long name whichever
  // form was typed.
  Options options(
      {{"--gap", "MS", "", "-g"}, {"--count", "N", "", "-n"}, {"--extended", "", "", "-e"}});
  options.Parse({"0.0", "-g10", "-n", "5", "-e"});
  EXPECT_EQ(options.Value("--gap"), "10");
  EXPECT_EQ(options.Value("--count"), "5");
  EXPECT_TRUE(options.Has("--extended"));
  EXPECT_NE(options.Describe().find("  -g, --gap MS"), std::string::npos) << options.Describe();
  // As getopt: letters together, the last one taking the rest or the next.
  Options bundled(
      {{"--count", "N", "", "-n"}, {"--extended", "", "", "-e"}, {"--v", "", "", "-v"}});
  // Read letter by letter: -vev is v, e, v; -vn7 is v, then n with the rest, 7; -en is e, then n
  // with the next argument, 8. That makes three v, two e and the values 7 and 8 in order. Value
  // returns the last one given.
  bundled.Parse({"-vev", "-vn7", "-en", "8"});
  EXPECT_EQ(bundled.Count("--v"), 3u);
  EXPECT_EQ(bundled.Count("--extended"), 2u);
  EXPECT_EQ(bundled.Values("--count"), (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(bundled.Value("--count"), "8");
  // In -e1 the flag e takes no value, so 1 is read as the next letter, and the message names -1
  // and not the whole argument.
  for (const auto& [args, message] :
       {std::pair<std::vector<std::string>, const char*>{{"-x"}, "-x: unknown option"},
        {{"-e1"}, "-1: unknown option"},
        {{"-en"}, "-n: needs a value (N)"},
        {{"-n"}, "-n: needs a value (N)"}}) {
    // A new parser for each case keeps counts and values of one case out of the next.
    Options fresh({{"--count", "N", "", "-n"}, {"--extended", "", "", "-e"}});
    try {
      fresh.Parse(args);
      // Reached only when Parse did not throw; without it an accepted bad argument would pass
      // unnoticed.
      ADD_FAILURE() << message;
    } catch (const UsageError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(OptionsParser, TakesValuesFlagsAndPositionals) {
  Options options({{"--rate", "N", ""}, {"--extended", "", ""}});
  // The -3 is kept as a positional, and -- ends the options, so the --rate after it is a
  // positional too and does not ask for a value.
  options.Parse({"0.1", "--rate=5", "--extended", "-3", "--", "--rate"});
  EXPECT_EQ(options.Value("--rate"), "5");
  EXPECT_TRUE(options.Has("--extended"));
  EXPECT_EQ(options.Positionals(), (std::vector<std::string>{"0.1", "-3", "--rate"}));

  struct {
    std::vector<std::string> args;
    const char* message;
  } const bad[] = {
      {{"--bogus"}, "--bogus: unknown option"},
      {{"--rate"}, "--rate: needs a value (N)"},
      {{"--extended=1"}, "--extended: takes no value"},
  };
  for (const auto& c : bad) {
    Options fresh({{"--rate", "N", ""}, {"--extended", "", ""}});
    try {
      fresh.Parse(c.args);
      ADD_FAILURE() << c.message;
    } catch (const UsageError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(FramePatternTest, CountsAndWraps) {
  // The spec gives identifier, extended format, length and data, in that order. An empty length
  // leaves the length to the data: eight bytes for a counter, two for DEAD.
  FramePattern counting(PatternSpec{"inc", false, "", "inc"});
  CanFrame frame{};
  // The loop runs 0x801 times, so the frame kept is number 0x800, counting from 0. It is one past
  // the last standard identifier, 7FF, and returns to 0, while the data go on counting: 0x0800 is
  // stored as 00 08.
  for (int i = 0; i <= 0x800; ++i) frame = counting.Next();
  EXPECT_EQ(frame.canId, 0u);  // frame 0x800: the standard identifiers wrapped
  EXPECT_EQ(frame.length, 8);
  EXPECT_EQ(frame.data[0], 0x00);
  EXPECT_EQ(frame.data[1], 0x08);  // the frame number, least significant byte first

  // Eight digits make the frame extended although the flag is false.
  FramePattern fixed(PatternSpec{"1FFFFFFF", false, "", "DEAD"});
  frame = fixed.Next();
  EXPECT_TRUE(frame.isExtended);
  EXPECT_EQ(frame.length, 2);
  EXPECT_EQ(FormatFrameText(frame), "1FFFFFFF#DEAD");
  // A length above the data's own two bytes is filled up with zeros.
  FramePattern longer(PatternSpec{"123", false, "4", "DEAD"});
  EXPECT_EQ(FormatFrameText(longer.Next()), "123#DEAD0000");

  // The checks are limits that any drawn value must meet, so they do not depend on which numbers
  // come out. ASSERT ends the test at the first bad frame.
  FramePattern random(PatternSpec{"random", true, "random", "random"}, 7);
  for (int i = 0; i < 1000; ++i) {
    frame = random.Next();
    ASSERT_LE(frame.canId, 0x1FFFFFFFu);
    ASSERT_LE(frame.length, 8);
  }
  // The constructor must refuse each spec, and the message must begin with the option at fault.
  // The last data text has 18 digits, nine bytes, one more than a frame can carry.
  for (const auto& [id, length, data, option] :
       {std::tuple{"zz", "", "inc", "--id"}, std::tuple{"800", "", "inc", "--id"},
        std::tuple{"123", "9", "inc", "--length"}, std::tuple{"123", "", "R", "--data"},
        std::tuple{"123", "", "123456789ABCDEF012", "--data"}}) {
    try {
      FramePattern pattern(PatternSpec{id, false, length, data});
      ADD_FAILURE() << option;
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(option, 0), 0u) << e.what();
    }
  }
}

TEST(FramePatternTest, TakesCangensModes) {
  FramePattern high(PatternSpec{"800", true, "", "11"});
  EXPECT_EQ(FormatFrameText(high.Next()), "00000800#11");  // --id 800 --extended
  FramePattern lengths(PatternSpec{"123", false, "i", "i"});
  // Lengths run from 0 to 8 and start again: the tenth frame, i = 9, has length 0.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(lengths.Next().length, i % 9);
  PatternSpec remote{"r", false, "2", "r"};
  remote.remote = true;
  FramePattern remotes(remote);
  const CanFrame frame = remotes.Next();
  EXPECT_TRUE(frame.isRemote);
  // The identifier is random but standard, so it takes three digits; the text after them is fixed.
  EXPECT_EQ(FormatFrameText(frame).substr(3), "#R2");
  PatternSpec mixed{"i", false, "", "i"};
  // Each frame may now be standard or extended, data or remote. The checks ask for more than 50 of
  // each kind in 200 frames, loose enough not to depend on the exact sequence.
  mixed.mixed = true;
  FramePattern mixes(mixed, 3);
  int extended = 0, remotes_ = 0;
  for (int i = 0; i < 200; ++i) {
    const CanFrame f = mixes.Next();
    extended += f.isExtended;
    remotes_ += f.isRemote;
  }
  EXPECT_GT(extended, 50);
  EXPECT_GT(remotes_, 50);
  try {
    // The constructor does the checking, so no frame has to be drawn to get the error. The
    // identifier is the one accepted above with the extended flag set.
    FramePattern(PatternSpec{"800", false, "", "11"});
    ADD_FAILURE();
  } catch (const UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("add --extended"), std::string::npos) << e.what();
  }
}

TEST(FrameFilterText, PassesAsCandumpsFiltersDo) {
  // A colon passes matching frames and a tilde passes the others, which sets the third field.
  // Eight identifier digits add the extended flag to the stored identifier. With no # part the
  // error mask stays unset.
  EXPECT_EQ(ParseReceiveFilter("123:7FF,12345678~1FFFFFFF", "--filter"),
            (ReceiveFilter{{{0x123, 0x7FF, false}, {0x12345678 | kExtendedFlag, 0x1FFFFFFF, true}},
                           std::nullopt}));
  // An error mask beside them; several pass the classes of each. The error
  // flag is no part of a data filter's mask.
  EXPECT_EQ(ParseReceiveFilter("#4,0:20000000,#80", "x"), (ReceiveFilter{{{0, 0, false}}, 0x84u}));
  auto frame = [](std::uint32_t id, bool extended, bool remote = false) {
    CanFrame f{};
    f.canId = id;
    f.isExtended = extended;
    f.isRemote = remote;
    return f;
  };
  // A frame matches when it agrees with the filter's identifier in every bit of the mask.
  // 0x48D1123 & 0x7FF = 0x123, so the extended frame passes 123:7FF. Adding 0x80000000 to the mask
  // compares the format too, and 0x40000000 the remote flag. Of several plain filters one match is
  // enough: 0x2AB & 0x700 = 0x200 passes the second.
  struct {
    const char* filters;
    CanFrame frame;
    bool passes;
  } const cases[] = {
      {"123:7FF", frame(0x123, false), true},
      {"123:7FF", frame(0x124, false), false},
      {"123:7FF", frame(0x48D1123, true), true},  // the low 11 bits: both formats
      {"123:800007FF", frame(0x48D1123, true), false},
      {"123:800007FF", frame(0x123, false), true},
      {"123:C00007FF", frame(0x123, false, true), false},  // no remote frames
      {"120:7F0", frame(0x12F, false), true},
      {"123~7FF", frame(0x123, false), false},
      {"123~7FF", frame(0x321, false), true},
      {"100:700,200:700", frame(0x2AB, false), true},
      {"1ABCDEF0:1FFFFFFF", frame(0x1ABCDEF0, true), true},
      {"#FFFFFFFF", frame(0x5, false), true},  // an error mask alone: every data frame
  };
  for (const auto& c : cases) {
    // SocketCanFrameOf comes first because masks are applied to SocketCAN's identifier word, where
    // format and remote flags are bits of the identifier.
    EXPECT_EQ(Passes(ParseReceiveFilter(c.filters, "--filter").frames, SocketCanFrameOf(c.frame)),
              c.passes)
        << c.filters << " " << FormatFrameText(c.frame);
  }
  for (const char* bad : {"123", "123:", ":7FF", "12G:7FF", "123:7FF,", "123456789:1", "#", "#G"}) {
    EXPECT_NE(UsageMessage([](const std::string& t) { ParseReceiveFilter(t, "--filter"); }, bad)
                  .find("--filter: '"),
              std::string::npos)
        << bad;
  }
  SocketCanFrame warning;
  // 0x204 holds the classes 0x200 and 0x4. An error passes when its classes and the mask share a
  // bit, so 0x4 passes it, 0x80 does not, and a mask of 0 passes none.
  warning.id = kErrorFlag | 0x204;
  EXPECT_TRUE(PassesErrors(0x4, warning));
  EXPECT_TRUE(PassesErrors(0xFFFFFFFF, warning));
  EXPECT_FALSE(PassesErrors(0x80, warning));
  EXPECT_FALSE(PassesErrors(0, warning));
}

// Builds a status frame with the given code; the length follows from the data, which must be at
// most eight bytes, the room in a CAN frame.
CanFrame StatusFrame(std::uint8_t code, std::vector<std::uint8_t> data) {
  CanFrame frame{};
  frame.statusCode = code;
  frame.isExtended = 1;
  frame.length = static_cast<std::uint8_t>(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) frame.data[i] = data[i];
  return frame;
}

// In the first case the identifier is the error flag plus 0x200 for counters, 0x80 for bus error,
// 0x20 for no acknowledgement and 0x08 for protocol violation, together 0x2A8. The location 0x19
// is the low five bits of 0xD9. The transmit counter goes to byte 6 and the receive counter to
// byte 7. The codes place the counters differently: 0xE3 and 0xE5 have receive, then transmit,
// after the first byte, while 0xE2 starts with the receive counter.
TEST(ErrorFrames, StatusFramesTakeSocketcansLayoutAndCandumpsWords) {
  struct {
    CanFrame status;
    const char* text;
    const char* words;
  } const cases[] = {
      // no ACK on transmit: protocol error, bus error, ACK, counters; location ACK slot
      {StatusFrame(0xE5, {0xD9, 0x00, 0x08}), "200002A8#0000801900000800",
       "protocol-violation{{error-on-tx}{acknowledge-slot}}|no-acknowledgement-on-tx|"
       "bus-error|error-counter-tx-rx{{8}{0}}"},
      {StatusFrame(0xE3, {0xD9, 0x00, 0x80}), "20000204#0020000000008000",
       "controller-problem{tx-error-passive}|error-counter-tx-rx{{128}{0}}"},
      {StatusFrame(0xE2, {0x60, 0x00, 0x40}), "20000204#0004000000000060",
       "controller-problem{rx-error-warning}|error-counter-tx-rx{{0}{96}}"},
      {StatusFrame(0xE4, {0x05}), "20000002#0500000000000000", "lost-arbitration{at bit 5}"},
      {StatusFrame(0xE1, {0x02}), "20000004#0001000000000000", "controller-problem{rx-overflow}"},
      {StatusFrame(0xEF, {0x03, 0x00}), "20000004#0001000000000000",
       "controller-problem{rx-overflow}"},
      {StatusFrame(0xE9, {}), "20000004#0000000000000000", "controller-problem{}"},
  };
  for (const auto& c : cases) {
    const SocketCanFrame error = ErrorFrameOf(c.status);
    EXPECT_EQ(LogFrameText(error), c.text);
    EXPECT_EQ(ErrorFrameWords(error, "|"), c.words);
  }
}

TEST(StampClockTest, MapsTicksThroughTheWrapAndStartsAgainWhenTheCounterDoes) {
  StampClock clock(100e-6);
  // The value is 5000 ticks before 2^32, and 5000 * 100 microseconds is half a second. The fifth
  // step of 1000 ticks below lands exactly on 0.
  const std::uint32_t start = 0xFFFFFFFFu - 4999;  // half a second before the wrap
  EXPECT_DOUBLE_EQ(clock.Map(start, 1000.0), 1000.0);
  for (int i = 1; i <= 10; ++i) {
    const std::uint32_t raw = start + static_cast<std::uint32_t>(i) * 1000;
    // The two host times lie 30 ms after and 50 ms before the true moment. The result must be
    // within a microsecond of it, so it has to follow the ticks and not the host's jitter.
    EXPECT_NEAR(clock.Map(raw, 1000.03 + i * 0.1, 999.95 + i * 0.1), 1000.0 + i * 0.1, 1e-6);
  }
  EXPECT_EQ(clock.Restarts(), 0);
  // The last value was 5000. Taken as a wrap, a step to 10 would mean nearly 2^32 ticks, over
  // 400000 seconds, while the host clock moved about 999. It counts as a restart, and the mapping
  // begins anew at the host time.
  EXPECT_DOUBLE_EQ(clock.Map(10, 2000.0, 1999.9), 2000.0);  // counting from 0 again
  EXPECT_EQ(clock.Restarts(), 1);
}

TEST(StampClockTest, MeasuresTheTickAndWarnsOnceWhenTheSettingIsFarOff) {
  // The first run has a device that ticks as configured, the second one that ticks every 125
  // microseconds under a setting of 100.
  for (const auto& [tick, warned] : {std::pair{100e-6, false}, std::pair{125e-6, true}}) {
    int warnings = 0;
    StampClock clock(100e-6, [&](const std::string&) { ++warnings; });
    for (int i = 0; i < 400; ++i) {
      const double host = i * 0.1;
      clock.Map(static_cast<std::uint32_t>(host / tick), host + 0.001, host - 0.05);
    }
    // The measured tick must be within a thousandth of the real one after 40 seconds of readings,
    // whatever the setting said.
    EXPECT_NEAR(clock.Rate(), tick, tick * 1e-3);
    EXPECT_EQ(warnings, warned ? 1 : 0);
    // Times must stay right to 2 ms even in the run with the wrong setting, so the measured tick
    // and not the configured one has to be in use.
    EXPECT_NEAR(clock.Map(static_cast<std::uint32_t>(40.0 / tick), 40.001, 39.95), 40.0, 2e-3);
  }
}

// Register and counters decide together. A counter of 128 means passive even when the register
// reads 0x0C, 127 with 0x4C is still a warning, and 0xCC reads as bus off.
TEST(Report, ControllerStateFromRegistersAndCounters) {
  struct {
    std::uint8_t status, rx, tx;
    const char* state;
  } const cases[] = {
      {0x0C, 0, 0, "error active"},    {0x4C, 96, 0, "error warning"},
      {0x4C, 0, 127, "error warning"}, {0x4C, 0, 128, "error passive"},
      {0x0C, 128, 0, "error passive"}, {0xCC, 0, 255, "bus off"},
  };
  for (const auto& c : cases) {
    ChannelStatus status{};
    status.status = c.status;
    status.rxErrorCounter = c.rx;
    status.txErrorCounter = c.tx;
    EXPECT_EQ(ControllerStateText(status), c.state);
  }
}

TEST(Report, TextFieldsStopAtTheirEndEvenWithoutAZero) {
  // The array is full and has no terminating zero, so only the size passed along keeps the reader
  // inside it. The control character is shown as a question mark.
  char field[4] = {'A', 'B', '\x01', 'D'};
  EXPECT_EQ(FieldText(field, sizeof field), "AB?D");
  field[1] = '\0';
  EXPECT_EQ(FieldText(field, sizeof field), "A");
}

TEST(TableText, AlignsColumnsWithoutTrailingBlanks) {
  Table table({"device", "path"});
  table.AddRow({"0", "/run/korlin/sim00"});
  table.AddRow({"12", ""});
  // A column is as wide as its widest cell plus two blanks: device has six letters, so paths start
  // at the ninth character. The empty path in the last row must not leave the padding behind.
  EXPECT_EQ(table.Render(),
            "device  path\n"
            "0       /run/korlin/sim00\n"
            "12\n");
}

}  // namespace
}  // namespace korlin::tools
