// SPDX-License-Identifier: MIT
// korlinctl and the C example run as a user runs them, against a korlin-sim
// daemon with two adapters whose channels all share bus can0: what they
// print, their exit statuses and their error messages.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/process.h"

namespace korlin::tools::testing {
namespace {

// The programs under test, given as string macros when this file is compiled.
const std::string kKorlinctl = KORLINCTL;
const std::string kSim = KORLIN_SIM;
const std::string kExample = EXAMPLE;

// A final newline adds no empty line, but blank lines in between count: "a\n\nb\n" gives three.
// The line counts the tests assert rely on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The name of the user the test runs as.
std::string UserName() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry != nullptr ? entry->pw_name : "uid " + std::to_string(::geteuid());
}

std::vector<std::string> Korlinctl(std::vector<std::string> args) {
  args.insert(args.begin(), kKorlinctl);
  return args;
}

// The candump log line of a frame on channel D.C.
std::regex LogLine(const std::string& channel, const std::string& frame) {
  // Escapes the dots of the channel, so "1.0" becomes "1\.0" and cannot match "1x0". The frame
  // goes in as it is and may therefore hold a pattern. LogLine("1.0", "123#11") matches
  // "(1700000000.123456) korlin1.0 123#11".
  return std::regex(R"(\(\d{10}\.\d{6}\) korlin)" +
                    std::regex_replace(channel, std::regex(R"(\.)"), R"(\.)") + " " + frame);
}

class KorlinctlTest : public ::testing::Test {
 protected:
  // The programs a test starts inherit this variable and so find the adapters of this fixture's
  // daemon. sim_ is a member, so it is constructed before SetUp runs, and each test gets a daemon
  // of its own.
  void SetUp() override { ::setenv("KORLIN_DEVICE_DIR", sim_.Root().c_str(), 1); }

  // Until channel C of adapter A is in the state ("started", "reset").
  void ExpectChannel(int adapter, int channel, const std::string& state) {
    // For adapter 1, channel 0 and "started", one line of the daemon's list must begin with "sim01
    // <root>/sim01 plugged" and also contain "ch0=can0,started". An unplugged adapter never
    // matches.
    const std::string text = "sim0" + std::to_string(adapter) + " " + sim_.Root() + "/sim0" +
                             std::to_string(adapter) + " plugged";
    const std::string wanted = "ch" + std::to_string(channel) + "=can0," + state;
    bool seen = false;
    // Polls every 10 ms, about five seconds in all plus the time the list calls take. Tests call
    // this after starting a dump in the background, since a frame sent before its channel has
    // started would be missed and a dump with --count would go on waiting.
    for (int i = 0; i < 500 && !seen; ++i) {
      for (const std::string& line : Lines(sim_.Ctl({"list"}))) {
        seen = seen || (line.rfind(text, 0) == 0 && line.find(wanted) != std::string::npos);
      }
      if (!seen) usleep(10000);
    }
    // Reports without ending the test, and prints a fresh list to show the state the channel was
    // left in.
    EXPECT_TRUE(seen) << wanted << " on adapter " << adapter << ":\n" << sim_.Ctl({"list"});
  }

  SimDaemon sim_{kSim};
};

TEST_F(KorlinctlTest, ListShowsEachAdapterWithItsPathAndBoard) {
  const Finished list = RunToEnd(Korlinctl({"list"}));
  ASSERT_EQ(list.status, 0) << list.err;
  const std::vector<std::string> lines = Lines(list.out);
  // The heading and one line for each of the two adapters.
  ASSERT_EQ(lines.size(), 3u) << list.out;
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          "device +interface path +driver +hardware type +serial number +channels +firmware")));
  for (int d = 0; d < 2; ++d) {
    // The serial number may be any text without spaces, while the channel count and firmware
    // version are fixed. Column widths are free, because each gap matches one or more spaces.
    EXPECT_TRUE(std::regex_match(
        lines[1 + d], std::regex(std::to_string(d) + " +" + sim_.Root() + "/sim0" +
                                 std::to_string(d) + " +korlin-sim +KORLIN-SIM +\\S+ +2 +1\\.02")))
        << lines[1 + d];
  }
}

TEST(KorlinctlAlone, ListWithoutAdaptersSaysSo) {
  TemporaryDirectory empty;
  ::setenv("KORLIN_DEVICE_DIR", empty.Path().c_str(), 1);
  // No daemon runs for this test, and finding nothing is a result, not an error: the status stays
  // 0 and the message goes to standard output.
  const Finished list = RunToEnd(Korlinctl({"list"}));
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "no adapters found in " + empty.Path() + "\n");
}

// The library uses no entry another user could have placed or replaced and
// says nothing; list names each such entry with the reason.
TEST(KorlinctlAlone, ListNamesTheEntriesLeftOutAndWhy) {
  TemporaryDirectory root;
  ::setenv("KORLIN_DEVICE_DIR", root.Path().c_str(), 1);
  ASSERT_EQ(::symlink("/run", (root.Path() + "/link").c_str()), 0);
  const std::string open = root.Path() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // mkdir applies the umask to its mode (0777 under 022 becomes 0755), so only a separate chmod
  // surely makes the directory writable by others.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const Finished list = RunToEnd(Korlinctl({"list"}));
  EXPECT_EQ(list.status, 0);
  std::vector<std::string> lines = Lines(list.out);
  ASSERT_EQ(lines.size(), 3u) << list.out;
  EXPECT_EQ(lines[0], "no adapters found in " + root.Path());
  // The order of the ignored entries is not part of the test. Sorting from the second line on
  // keeps the heading first and puts "link" before "open".
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines[1],
            "ignored " + root.Path() + "/link" + ": a symbolic link, not an adapter directory");
  EXPECT_EQ(lines[2], "ignored " + open + ": other users may write to it");
  ::unsetenv("KORLIN_DEVICE_DIR");
}

TEST_F(KorlinctlTest, WrongArgumentsGetOneLineNamingThemAndStatus2) {
  struct {
    std::vector<std::string> args;
    const char* named;
  } const cases[] = {
      {{"frobnicate"}, "'frobnicate' is not a command"},
      {{}, "usage: korlinctl"},
      {{"dump"}, "missing D[.C]"},
      {{"dump", "0.2"}, "channel '0.2'"},
      {{"dump", "32"}, "device '32'"},
      {{"dump", "0", "--bitrate", "7k"}, "--bitrate: '7k'"},
      {{"dump", "0", "--btr", "0x100,0x1C"}, "--btr: '0x100'"},
      {{"dump", "0", "--bitrate", "500k", "--btr", "0,0x1C"}, "--btr: give either"},
      {{"dump", "0", "--filter", "12"}, "--filter: '12'"},
      {{"dump", "0", "--count", "0"}, "--count: '0'"},
      {{"info", "0", "--frobnicate"}, "--frobnicate: unknown option"},
      {{"info", "0", "1"}, "'1': unexpected argument"},
      {{"send", "0", "123#11"}, "channel '0': write DEVICE.CHANNEL"},
      {{"send", "0.0"}, "missing ID#DATA"},
      {{"send", "0.0", "123#1"}, "frame '123#1'"},
      {{"send", "0.0", "123#11", "--listen-only"}, "--listen-only: unknown option"},
      {{"gen", "0.0", "--rate", "fast"}, "--rate: 'fast'"},
      {{"gen", "0.0", "--id", "800"}, "--id: '800'"},
      {{"gen", "0.0", "--length", "9"}, "--length: '9'"},
      {{"gen", "0.0", "--id", "800"}, "add --extended"},
      {{"gen", "0.0", "-Z"}, "-Z: unknown option"},
      {{"gen", "0.0", "-x", "--self-reception"}, "--no-loopback: not with --self-reception"},
      {{"gen", "0.0", "-c", "0"}, "--burst: '0'"},
      {{"gen", "0.0", "-p", "0"}, "--poll: '0'"},
      {{"gen", "0.0", "--rate", "5", "-g", "3"}, "--gap: give either"},
      {{"gen", "0.0", "-g", "1s"}, "--gap: '1s'"},
      {{"dump", "0", "--bitrate", "2305843009213694452k"}, "--bitrate: '2305843009213694452k'"},
      {{"dump", "0", "--duration", "0x10"}, "--duration: '0x10'"},
      {{"dump", "0", "--acceptance", "12"}, "--acceptance: '12'"},
      {{"dump", "0", "--filter", "123:"}, "--filter: '123:'"},
      {{"dump", "0", "--stamp-unit", "0"}, "--stamp-unit: '0'"},
      {{"send", "0.0", "1234#00"}, "3 (standard) or 8 (extended) hex digits"},
      {{"send", "0.0", "800#00"}, "a standard identifier is at most 7FF"},
      {{"send", "0.0", "20000000#00"}, "an extended identifier is at most 1FFFFFFF"},
      {{"send", "0.0", "123#112233445566778899"}, "at most 8 data bytes"},
      {{"send", "0.0", "123#R9"}, "length 0 to 8"},
      {{"send", "korlin0.2", "123#00"}, "channel 'korlin0.2'"},
      {{"status", "0", "--interval", "0.01"}, "--interval"},
      {{"demo", "now"}, "'now': unexpected argument"},
  };
  for (const auto& c : cases) {
    const Finished run = RunToEnd(Korlinctl(c.args));
    EXPECT_EQ(run.status, 2) << c.named;
    EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
    if (!c.args.empty()) {
      EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
    }
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(KorlinctlTest, ADeviceThatCannotBeOpenedGetsStatus1) {
  // Well-formed arguments for devices that do not exist, as the daemon has only 0 and 1. That is a
  // failure at run time with status 1, unlike the status 2 of wrong arguments.
  const std::vector<std::string> cases[] = {
      {"info", "5"},
      {"dump", "7.0"},
      {"send", "3.1", "123#11"},
      {"gen", "4.0", "--count", "1"},
      {"status", "9", "--count", "1"},
  };
  for (const auto& args : cases) {
    const Finished run = RunToEnd(Korlinctl(args));
    EXPECT_EQ(run.status, 1) << args[0];
    // Takes the device from the first character, "7" out of "7.0", so the cases must keep to
    // one-digit device numbers.
    EXPECT_NE(run.err.find("device " + args[1].substr(0, 1) + " cannot be opened"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("2 adapters in " + sim_.Root()), std::string::npos) << run.err;
  }
}

// A failed open says which cause it was: a driver that does not answer (in
// the list too), a device directory this user may not enter, no device
// directory at all.
TEST_F(KorlinctlTest, AFailedOpenSaysWhy) {
  sim_.Signal(SIGSTOP);
  const Finished stopped = RunToEnd(Korlinctl({"info", "1"}));
  const Finished list = RunToEnd(Korlinctl({"list"}));
  sim_.Signal(SIGCONT);
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.err.find("device 1 cannot be opened: its driver does not answer"),
            std::string::npos)
      << stopped.err;
  ASSERT_EQ(Lines(list.out).size(), 3u) << list.out;
  EXPECT_NE(Lines(list.out)[2].find("(driver not answering)"), std::string::npos) << list.out;

  const Finished missing =
      Process(Korlinctl({"info", "0"}), {"KORLIN_DEVICE_DIR=" + sim_.Root() + "/missing"}).Wait();
  EXPECT_NE(missing.err.find("no adapter has that index: there is no device directory"),
            std::string::npos)
      << missing.err;

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const Finished nobody = RunToEnd({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                    "--clear-groups", kKorlinctl, "info", "0"});
  EXPECT_NE(nobody.err.find("device 0 cannot be opened: " + sim_.Root() +
                            " is not accessible to this user"),
            std::string::npos)
      << nobody.err;
}

TEST_F(KorlinctlTest, DumpPrintsCandumpLinesAndSendSendsThem) {
  // The dump has to be listening before anything is sent, and it ends by itself after the fifth
  // frame, which lets Wait return without a signal.
  Process dump(Korlinctl({"dump", "1.0", "--count", "5"}));
  ExpectChannel(1, 0, "started");
  // Covers the ways to write a frame: with data, an extended remote frame, no data, a remote frame
  // with a length, and bytes separated by dots. The dots are input only; the last frame is printed
  // as 000#0102030405060708.
  const Finished send = RunToEnd(Korlinctl({"send", "0.0", "123#DEADBEEF", "1FFFFFFF#R", "7FF#",
                                            "456#R3", "000#01.02.03.04.05.06.07.08"}));
  EXPECT_EQ(send.status, 0) << send.err;
  EXPECT_EQ(send.out, "korlin0.0: 5 frames sent\n");
  const Finished done = dump.Wait();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.err, "");
  const std::vector<std::string> lines = Lines(done.out);
  const char* frames[] = {"123#DEADBEEF", "1FFFFFFF#R", "7FF#", "456#R3", "000#0102030405060708"};
  ASSERT_EQ(lines.size(), 5u) << done.out;
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(std::regex_match(lines[i], LogLine("1.0", frames[i]))) << lines[i];
  // --count ended it; the channel was reset on the way out.
  ExpectChannel(1, 0, "reset");
}

TEST_F(KorlinctlTest, DumpOfADeviceTakesBothChannels) {
  // Without a channel number the dump opens both channels. --count covers them together: the one
  // frame sent below reaches each channel over the shared bus, which makes two.
  Process dump(Korlinctl({"dump", "1", "--count", "2"}));
  ExpectChannel(1, 0, "started");
  ExpectChannel(1, 1, "started");
  EXPECT_EQ(RunToEnd(Korlinctl({"send", "0.0", "321#CAFE"})).status, 0);
  const Finished done = dump.Wait();
  EXPECT_EQ(done.status, 0);
  const std::vector<std::string> lines = Lines(done.out);
  ASSERT_EQ(lines.size(), 2u) << done.out;
  // Either channel may print first, so the lines are looked for without regard to order.
  EXPECT_NE(done.out.find("korlin1.0 321#CAFE"), std::string::npos);
  EXPECT_NE(done.out.find("korlin1.1 321#CAFE"), std::string::npos);
}

TEST_F(KorlinctlTest, CtrlCEndsDumpAndClosesTheDevice) {
  Process dump(Korlinctl({"dump", "0", "-e"}));
  ExpectChannel(0, 0, "started");
  ExpectChannel(0, 1, "started");
  // Open elsewhere: another program cannot have it, and is told who has.
  const std::string holder = "korlinctl " + std::to_string(dump.Pid()) + ", user " + UserName();
  const Finished info = RunToEnd(Korlinctl({"info", "0"}));
  EXPECT_EQ(info.status, 1);
  EXPECT_NE(info.err.find("device 0 cannot be opened: another program holds it (" + holder + ")"),
            std::string::npos)
      << info.err;
  const Finished list = RunToEnd(Korlinctl({"list"}));
  ASSERT_GE(Lines(list.out).size(), 2u) << list.out;
  EXPECT_TRUE(std::regex_match(
      Lines(list.out)[1],
      std::regex("0 +" + sim_.Root() + "/sim00 +korlin-sim +busy \\(held by " + holder + "\\)")))
      << list.out;

  // Status frames and errors go to standard error.
  sim_.Ctl({"status", "0", "1", "0xE5", "0xD9"});
  EXPECT_TRUE(dump.WaitForErr("korlin0.1 status: E5 bus error")) << dump.Err();

  dump.Signal(SIGINT);
  const Finished done = dump.Wait();
  EXPECT_EQ(done.status, 0) << done.err;
  // ... and as an error frame into the log, as candump -e writes them: no ACK
  // on transmit, with the error code capture's segment (the ACK slot).
  ASSERT_EQ(Lines(done.out).size(), 1u) << done.out;
  EXPECT_TRUE(std::regex_match(Lines(done.out)[0], LogLine("0.1", "200002A8#0000801900000000")))
      << done.out;
  ExpectChannel(0, 0, "reset");
  ExpectChannel(0, 1, "reset");
  EXPECT_EQ(RunToEnd(Korlinctl({"info", "0"})).status, 0);  // closed: it opens again
}

TEST_F(KorlinctlTest, DumpEndsWithStatus1WhenTheAdapterIsUnplugged) {
  Process dump(Korlinctl({"dump", "1.0"}));
  ExpectChannel(1, 0, "started");
  sim_.Ctl({"unplug", "1"});
  const Finished done = dump.Wait(10);
  EXPECT_EQ(done.status, 1);
  EXPECT_NE(done.err.find("korlin1.0: adapter 1 was unplugged"), std::string::npos) << done.err;
  // The adapter comes back under the same number, and a new dump must be able to open it and
  // receive again: the unplug may leave nothing behind that blocks the device.
  sim_.Ctl({"replug", "1"});
  Process again(Korlinctl({"dump", "1.0", "--count", "1"}));
  ExpectChannel(1, 0, "started");
  EXPECT_EQ(RunToEnd(Korlinctl({"send", "0.0", "123#11"})).status, 0);
  EXPECT_EQ(again.Wait().status, 0);
}

TEST_F(KorlinctlTest, GenSendsTheFramesItCountsWithItsPatterns) {
  // Besides recording the frames, the dump gives the bus a second node to acknowledge them;
  // without one gen would end with status 1.
  Process dump(Korlinctl({"dump", "1.0", "--count", "40"}));
  ExpectChannel(1, 0, "started");
  const Finished gen = RunToEnd(
      Korlinctl({"gen", "0.0", "--count", "40", "--rate", "0", "--id", "100", "--length", "2"}));
  EXPECT_EQ(gen.status, 0) << gen.err;
  // Time, rate and bus load vary from run to run, so only their form is checked, while the counts
  // must be exact.
  EXPECT_TRUE(std::regex_match(
      gen.out,
      std::regex(
          R"(korlin0\.0: 40 frames sent in \d+\.\d\d s \(\d+ frames/s\): 40 accepted, 0 failed\n)"
          R"(korlin0\.0: controller error active, 0 rx errors, 0 tx errors, bus load \d+ %\n)")))
      << gen.out;
  const Finished done = dump.Wait();
  const std::vector<std::string> lines = Lines(done.out);
  ASSERT_EQ(lines.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    char frame[16];
    // With fewer than 256 frames the second byte stays 00: frame 39, the last, is 100#2700.
    std::snprintf(frame, sizeof frame, "100#%02X00", i);  // the frame number, low byte first
    EXPECT_TRUE(std::regex_match(lines[i], LogLine("1.0", frame))) << lines[i];
  }
}

TEST_F(KorlinctlTest, FramesTheAdapterDoesNotTakeAreReportedWithStatus1) {
  ExpectChannel(1, 0, "reset");
  Process listener(Korlinctl({"dump", "1.0"}));  // someone to acknowledge
  ExpectChannel(1, 0, "started");
  // Adapter 0 now acknowledges none of the frames handed to it. The setting stays until the drop
  // below replaces it, so the six frames of gen fail the same way.
  sim_.Ctl({"ack", "0", "shorten", "0"});
  const Finished send = RunToEnd(Korlinctl({"send", "0.0", "123#11"}));
  EXPECT_EQ(send.status, 1);
  EXPECT_NE(send.err.find("korlin0.0: 0 of 1 frames sent; the adapter took no more"),
            std::string::npos)
      << send.err;
  const Finished gen = RunToEnd(Korlinctl({"gen", "0.0", "--count", "6", "--rate", "0"}));
  EXPECT_EQ(gen.status, 1);
  // gen counts what it handed over apart from what the adapter accepted, so "6 frames sent" and "0
  // accepted, 6 failed" belong together.
  EXPECT_NE(gen.out.find("6 frames sent"), std::string::npos) << gen.out;
  EXPECT_NE(gen.out.find("0 accepted, 6 failed"), std::string::npos) << gen.out;

  // The frame goes out, but its acknowledgement never comes: the library
  // waits it out and counts nothing as sent.
  sim_.Ctl({"ack", "0", "drop"});
  const Finished silent = RunToEnd(Korlinctl({"send", "0.0", "321#22"}));
  EXPECT_EQ(silent.status, 1);
  EXPECT_NE(silent.err.find("no frame sent: the adapter did not take them in time"),
            std::string::npos)
      << silent.err;
  // Proves that the frame did reach the bus, although the sender had to report a failure.
  EXPECT_TRUE(listener.WaitForOut("321#22")) << listener.Out();
  listener.Signal(SIGINT);
  const Finished heard = listener.Wait();
  ASSERT_EQ(Lines(heard.out).size(), 1u) << heard.out;  // nothing of the shortened batches
  EXPECT_TRUE(std::regex_match(Lines(heard.out)[0], LogLine("1.0", "321#22"))) << heard.out;
}

// The monitor shows both directions of an adapter another program owns:
// the frames device 0 sends and the frames device 1 receives.
TEST_F(KorlinctlTest, MonitorShowsTheFramesOfAnAdapterAnotherProgramHasOpen) {
  // This dump keeps device 1 open and its channel started, so the frame has a receiver. The
  // monitors then have to work alongside a program that owns the device.
  Process owner(Korlinctl({"dump", "1.0"}));
  ExpectChannel(1, 0, "started");
  Process sent(Korlinctl({"monitor", "0", "--count", "1"}));
  Process received(Korlinctl({"monitor", "1", "--count", "1"}));
  // Until both monitors have connected and seen a frame.
  for (int i = 0; i < 100 && !(sent.WaitForOut("#", 0.05) && received.WaitForOut("#", 0.05)); ++i) {
    RunToEnd(Korlinctl({"send", "0.0", "123#1122"}));
  }
  for (Process* monitor : {&sent, &received}) {
    // Once Wait has returned, the output is complete and can be read again through Out below.
    const Finished done = monitor->Wait();
    EXPECT_EQ(done.status, 0) << done.err;
    ASSERT_EQ(Lines(done.out).size(), 1u) << done.out;
  }
  EXPECT_TRUE(std::regex_match(Lines(sent.Out())[0], LogLine("0.0", "123#1122"))) << sent.Out();
  EXPECT_TRUE(std::regex_match(Lines(received.Out())[0], LogLine("1.0", "123#1122")))
      << received.Out();
  owner.Signal(SIGINT);
  owner.Wait();
}

TEST_F(KorlinctlTest, StatusCountsFramesPerChannel) {
  // Traffic has to flow for the whole measurement, so this gen has no count and runs until it is
  // signalled.
  Process load(Korlinctl({"gen", "1.0", "--rate", "1000"}));  // until the Ctrl-C
  ExpectChannel(1, 0, "started");
  const Finished status = RunToEnd(Korlinctl({"status", "0", "--count", "2", "--interval", "0.5"}));
  EXPECT_EQ(status.status, 0) << status.err;
  const std::vector<std::string> lines = Lines(status.out);
  ASSERT_EQ(lines.size(), 10u) << status.out;  // two views: heading, table of three lines, blank
  for (int view = 0; view < 2; ++view) {
    EXPECT_TRUE(std::regex_match(lines[5 * view], std::regex(R"(korlin0  KORLIN-SIM  \S+  500k)")))
        << lines[5 * view];
    EXPECT_TRUE(std::regex_match(
        lines[5 * view + 1],
        std::regex(
            "channel +frames/s +frames +bus load +state +rx errors +tx errors +latest error")));
    for (int channel = 0; channel < 2; ++channel) {
      // Both channels of device 0 must show a frame rate and a total above zero, as they hear the
      // same bus, and no errors at all.
      EXPECT_TRUE(
          std::regex_match(lines[5 * view + 2 + channel],
                           std::regex(std::to_string(channel) +
                                      R"( +[1-9]\d* +[1-9]\d* +\d+ % +error active +0 +0 +none)")))
          << lines[5 * view + 2 + channel];
    }
  }
  load.Signal(SIGINT);
  // 1 when its first frames went out before status joined the bus: nobody
  // acknowledged them and the channel went error passive.
  EXPECT_LE(load.Wait().status, 1);
}

TEST_F(KorlinctlTest, InfoShowsBoardChannelsAndErrors) {
  const Finished info = RunToEnd(Korlinctl({"info", "1"}));
  ASSERT_EQ(info.status, 0) << info.err;
  // The range needs one element type, so the literals are wrapped as std::string to match the
  // first entry, which is built from the root path.
  for (const std::string& line :
       {"device 1: " + sim_.Root() + "/sim01", std::string("  hardware type      KORLIN-SIM"),
        std::string("  firmware version   1.02"), std::string("  interface version  1.01"),
        std::string("latest errors"), std::string("  channel 1  none")}) {
    // With the newline appended, the value must end the line: firmware 1.02 would not pass as
    // 1.020.
    EXPECT_NE(info.out.find(line + "\n"), std::string::npos) << line << "\n" << info.out;
  }
  // The leading \n ties each row to the start of a line, and as a dot matches no newline, one row
  // cannot run into the next. Nobody has started these channels, so both must read "reset".
  EXPECT_TRUE(std::regex_search(
      info.out,
      std::regex(R"(\n0 +error active +reset +[0-9A-F]{2} .* 0 % *\n1 +error active +reset )")))
      << info.out;
}

TEST_F(KorlinctlTest, GenTakesCangensOptionsAndTheChannelsPrintedName) {
  Process dump(Korlinctl({"dump", "korlin1.0", "--count", "3"}));
  ExpectChannel(1, 0, "started");
  // The short options of cangen: -n count, -g gap, -I identifier, -e extended, -L length and -D i
  // for data that counts up.
  const Finished gen = RunToEnd(Korlinctl(
      {"gen", "korlin0.0", "-n", "3", "-g", "0", "-I", "800", "-e", "-L", "2", "-D", "i"}));
  EXPECT_EQ(gen.status, 0) << gen.err;
  const std::vector<std::string> lines = Lines(dump.Wait().out);
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    char frame[24];
    // An extended identifier prints with all eight digits, so 800 becomes 00000800, and the third
    // frame reads 00000800#0200.
    std::snprintf(frame, sizeof frame, "00000800#%02X00", i);
    EXPECT_TRUE(std::regex_match(lines[i], LogLine("1.0", frame))) << lines[i];
  }
}

// -v, -v -v and -v -v -v print each frame as cangen does: in cansend's form
// with dots, in candump's screen form, and with the ASCII column.
TEST_F(KorlinctlTest, GenPrintsItsFramesAsCangenDoes) {
  Process dump(Korlinctl({"dump", "1.0", "-n", "6"}));  // someone to acknowledge
  ExpectChannel(1, 0, "started");
  struct {
    const char* verbose;
    const char* line;
  } const cases[] = {
      {"-v", "  korlin0.0  123#41.42"},
      {"-vv", "  korlin0.0  123   [2]  41 42"},
      {"-vvv", "  korlin0.0  123   [2]  41 42                     'AB'"},
  };
  for (const auto& c : cases) {
    const Finished gen = RunToEnd(
        Korlinctl({"gen", "0.0", "-n", "2", "-g", "0", "-x", "-L", "2", "-D", "4142", c.verbose}));
    EXPECT_EQ(gen.status, 0) << gen.err;
    const std::vector<std::string> lines = Lines(gen.out);
    ASSERT_EQ(lines.size(), 4u) << gen.out;  // two frames, the summary's two lines
    EXPECT_EQ(lines[0], c.line);
    EXPECT_EQ(lines[1], c.line);
  }
  EXPECT_EQ(Lines(dump.Wait().out).size(), 6u);
}

// -c frames go out together at each gap; two bursts are one gap apart at least.
TEST_F(KorlinctlTest, GenSendsBurstsOfFramesAtEachGap) {
  Process dump(Korlinctl({"dump", "1.0", "-n", "6"}));
  ExpectChannel(1, 0, "started");
  const Finished gen = RunToEnd(Korlinctl({"gen", "0.0", "-c", "3", "-g", "300", "-n", "6"}));
  EXPECT_EQ(gen.status, 0) << gen.err;
  std::smatch took;
  ASSERT_TRUE(std::regex_search(gen.out, took, std::regex(R"(6 frames sent in (\d+\.\d\d) s)")))
      << gen.out;
  EXPECT_GE(std::stod(took[1]), 0.29) << gen.out;
  EXPECT_EQ(Lines(dump.Wait().out).size(), 6u);
}

// With -p the frames the adapter does not take go again until it does:
// none fails.
TEST_F(KorlinctlTest, GenWithPollSendsWhatTheAdapterDidNotTakeAgain) {
  Process dump(Korlinctl({"dump", "1.0", "-n", "3"}));
  ExpectChannel(1, 0, "started");
  sim_.Ctl({"ack", "0", "shorten", "0"});  // the adapter takes nothing
  Process gen(Korlinctl({"gen", "0.0", "-n", "3", "-g", "0", "-p", "20"}));
  EXPECT_TRUE(gen.WaitForErr("korlin0.0: 3 sent, 0 accepted, 0 failed")) << gen.Err();
  sim_.Ctl({"ack", "0", "none"});
  const Finished done = gen.Wait();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.out.find("3 frames sent in"), std::string::npos) << done.out;
  EXPECT_NE(done.out.find("3 accepted, 0 failed"), std::string::npos) << done.out;
  EXPECT_EQ(Lines(dump.Wait().out).size(), 3u);
}

TEST_F(KorlinctlTest, GenOfALoneSenderEndsWithTheControllerStateAndStatus1) {
  // Nobody else is on the bus: no frame is acknowledged.
  const Finished gen = RunToEnd(Korlinctl({"gen", "0.0", "--count", "20", "--rate", "0"}));
  EXPECT_EQ(gen.status, 1);
  // Under the CAN rules a transmission without acknowledgement adds 8 to the transmit error
  // counter. After 16 of them it stands at 128 and the controller turns error passive; from then
  // on a missing acknowledgement adds nothing, so the count stays at 128 and the controller does
  // not go bus off.
  EXPECT_NE(gen.out.find("korlin0.0: controller error passive, 0 rx errors, 128 tx errors"),
            std::string::npos)
      << gen.out;
  EXPECT_NE(gen.err.find("korlin0.0 went error passive during the run"), std::string::npos)
      << gen.err;
}

// Bus-off through korlin-sim ctl, as an application meets it: the frames
// after it are refused, and the controller's state says bus off.
TEST_F(KorlinctlTest, GenMeetsABusOffTheSimulatorWasToldToCause) {
  Process dump(Korlinctl({"dump", "1.0"}));  // acknowledges
  ExpectChannel(1, 0, "started");
  Process gen(Korlinctl({"gen", "0.0", "--rate", "200", "--duration", "1.5"}));
  ExpectChannel(0, 0, "started");
  sim_.Ctl({"busoff", "0", "0"});
  ExpectChannel(0, 0, "bus-off");
  const Finished done = gen.Wait();
  EXPECT_EQ(done.status, 1);
  EXPECT_NE(done.err.find("korlin0.0 went bus off during the run"), std::string::npos) << done.err;
}

TEST_F(KorlinctlTest, DumpFiltersAsCandumpDoes) {
  // The frames that pass go last: once the dump has printed the last one,
  // it has seen every frame before it, and Ctrl-C loses none of them.
  struct {
    // A frame passes when it agrees with the filter's identifier in every bit set in the mask;
    // with ~ in place of the colon, when it does not. Extended 00000123 masked with 7FF is 123 and
    // passes the first filter, but 800007FF also compares the extended flag and so turns it away.
    const char* filter;
    std::vector<std::string> sent;
    std::vector<std::string> frames;
  } const cases[] = {
      // the low 11 bits, both formats
      {"123:7FF", {"124#00", "123#11", "00000123#22"}, {"123#11", "00000123#22"}},
      // the extended flag in the mask: standard only
      {"123:800007FF", {"124#00", "00000123#22", "123#11"}, {"123#11"}},
      {"123~7FF", {"123#11", "00000123#22", "124#00"}, {"124#00"}},
  };
  for (const auto& c : cases) {
    // Ctrl-C ends it; the duration only ends a dump that never prints.
    Process dump(Korlinctl({"dump", "1.0", "--filter", c.filter, "--duration", "20"}));
    ExpectChannel(1, 0, "started");
    std::vector<std::string> send = {"send", "0.0"};
    // All frames go out in one send command, which keeps them in the order that the wait below
    // depends on.
    send.insert(send.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(RunToEnd(Korlinctl(send)).status, 0);
    // The leading space separates channel and frame, so "123#11" cannot be found inside a longer
    // identifier such as 00000123#11, and the newline makes sure that the line is complete.
    EXPECT_TRUE(dump.WaitForOut(" " + c.frames.back() + "\n")) << c.filter << ": " << dump.Out();
    dump.Signal(SIGINT);
    const std::vector<std::string> lines = Lines(dump.Wait().out);
    ASSERT_EQ(lines.size(), c.frames.size()) << c.filter;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], LogLine("1.0", c.frames[i]))) << lines[i];
    }
    // Otherwise the next round's wait for "started" could be satisfied by the state this dump left
    // behind.
    ExpectChannel(1, 0, "reset");
  }
}

// As candump: error frames only where asked for, by -e or an error mask
// of the channel's own (#4: the controller's problems); standard error
// tells every status report in words all the same.
TEST_F(KorlinctlTest, DumpWritesErrorFramesOnlyWhereAsked) {
  Process dump(Korlinctl({"dump", "1.0,#4", "1.1", "--count", "3"}));
  ExpectChannel(1, 0, "started");
  ExpectChannel(1, 1, "started");
  for (const char* channel : {"0", "1"}) {
    sim_.Ctl({"status", "1", channel, "0xE5", "0xD9"});  // a bus error: no class of #4
    sim_.Ctl({"status", "1", channel, "0xE2"});          // error warning: a controller problem
  }
  EXPECT_TRUE(dump.WaitForErr("korlin1.1 status: E2")) << dump.Err();
  EXPECT_EQ(RunToEnd(Korlinctl({"send", "0.0", "123#11"})).status, 0);
  const Finished done = dump.Wait();
  EXPECT_EQ(done.status, 0) << done.err;
  std::vector<std::string> lines = Lines(done.out);
  ASSERT_EQ(lines.size(), 3u) << done.out;
  std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return a.substr(20) < b.substr(20);  // by channel and frame, after the stamp
  });
  EXPECT_TRUE(std::regex_match(lines[0], LogLine("1.0", "123#11"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], LogLine("1.0", "20000204#0008000000000000"))) << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], LogLine("1.1", "123#11"))) << lines[2];
}

// Several --filter pass what any of them passes, as one comma list does.
TEST_F(KorlinctlTest, DumpTakesSeveralFiltersAsAnyOfThem) {
  Process dump(Korlinctl({"dump", "1.0", "--filter", "123:7FF", "--filter", "456:7FF", "-n", "2"}));
  ExpectChannel(1, 0, "started");
  EXPECT_EQ(RunToEnd(Korlinctl({"send", "0.0", "124#00", "123#11", "457#00", "456#22"})).status, 0);
  const std::vector<std::string> lines = Lines(dump.Wait().out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], LogLine("1.0", "123#11"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], LogLine("1.0", "456#22"))) << lines[1];
}

// -t and -x give candump's screen format with its stamps and direction; -T
// ends a dump once no frame came for that long (here: none at all).
TEST_F(KorlinctlTest, DumpPrintsCandumpsScreenFormatAndEndsWhenIdle) {
  const Finished idle = RunToEnd(Korlinctl({"dump", "1.0", "-T", "200"}));
  EXPECT_EQ(idle.status, 0) << idle.err;
  EXPECT_EQ(idle.out, "");
  Process dump(Korlinctl({"dump", "1.0", "-ta", "-x", "-n", "2"}));
  ExpectChannel(1, 0, "started");
  EXPECT_EQ(RunToEnd(Korlinctl({"send", "0.0", "123#1122", "12345678#R"})).status, 0);
  const Finished done = dump.Wait();
  EXPECT_EQ(done.status, 0) << done.err;
  const std::vector<std::string> lines = Lines(done.out);
  ASSERT_EQ(lines.size(), 2u) << done.out;
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"( \(\d{10}\.\d{6}\)  korlin1\.0  RX - -  123   \[2\]  11 22)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(R"( \(\d{10}\.\d{6}\)  korlin1\.0  RX - -  12345678   \[0\]  remote request)")))
      << lines[1];
}

// -l: the log format into a file of the working directory named as candump
// names its logs, and nothing on standard output.
TEST_F(KorlinctlTest, DumpLogsIntoAFileNamedAsCandumpNamesIt) {
  TemporaryDirectory here;
  Process dump({"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", here.Path(), kKorlinctl, "dump", "1.0",
                "-l", "-n", "1"});
  ExpectChannel(1, 0, "started");
  EXPECT_EQ(RunToEnd(Korlinctl({"send", "0.0", "7FF#CAFE"})).status, 0);
  const Finished done = dump.Wait();
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out, "");
  std::smatch name;
  ASSERT_TRUE(std::regex_search(
      done.err, name, std::regex(R"(Enabling Logfile '(candump-\d{4}-\d\d-\d\d_\d{6}\.log)')")))
      << done.err;
  std::ifstream log(here.Path() + "/" + name[1].str());
  std::string line;
  ASSERT_TRUE(std::getline(log, line)) << name[1];
  EXPECT_TRUE(std::regex_match(line, LogLine("1.0", "7FF#CAFE"))) << line;
}

// One interface per channel, named as korlinctl names channels: tshark
// tells which channel each frame came on.
TEST_F(KorlinctlTest, DumpWritesAPcapngThatTsharkReadsPerChannel) {
  if (RunToEnd({"/bin/sh", "-c", "command -v tshark"}).status != 0) GTEST_SKIP() << "no tshark";
  TemporaryDirectory out;
  const std::string capture = out.Path() + "/frames.pcapng";
  Process dump(Korlinctl({"dump", "1", "-e", "--pcap", capture, "--count", "7"}));
  ExpectChannel(1, 0, "started");
  ExpectChannel(1, 1, "started");
  EXPECT_EQ(RunToEnd(Korlinctl({"send", "0.0", "123#DEADBEEF", "1ABCDEF0#0102", "7FF#R2"})).status,
            0);
  sim_.Ctl({"status", "1", "1", "0xE5", "0xD9"});
  EXPECT_EQ(dump.Wait().status, 0);
  std::vector<std::string> command = {"/bin/sh", "-c", "exec tshark \"$@\" 2>/dev/null",
                                      "tshark",  "-r", capture};
  command.insert(command.end(), {"-T", "fields"});
  for (const char* field : {"frame.interface_name", "can.id", "can.flags.xtd", "can.flags.rtr",
                            "can.flags.err", "can.len", "data.data", "can.err.ack"}) {
    command.insert(command.end(), {"-e", field});
  }
  const Finished read = RunToEnd(command);
  ASSERT_EQ(read.status, 0) << read.err;
  // tshark prints ids in decimal and flags as 0 and 1 (4.0, 3.4 alike); an
  // error frame's data come decoded into the error fields.
  const std::string data[] = {"291\t0\t0\t0\t4\tdeadbeef\t", "448585456\t1\t0\t0\t2\t0102\t",
                              "2047\t0\t1\t0\t2\t(0000)?\t"};
  std::map<std::string, std::vector<std::string>> byInterface;
  for (const std::string& line : Lines(read.out)) {
    byInterface[line.substr(0, line.find('\t'))].push_back(line.substr(line.find('\t') + 1));
  }
  ASSERT_EQ(byInterface.size(), 2u) << read.out;
  for (const char* name : {"korlin1.0", "korlin1.1"}) {
    std::vector<std::string> rows = byInterface[name];
    const auto error = std::find(rows.begin(), rows.end(), "\t\t\t1\t8\t\t1");
    EXPECT_EQ(error != rows.end(), name == std::string("korlin1.1")) << read.out;
    if (error != rows.end()) rows.erase(error);
    ASSERT_EQ(rows.size(), 3u) << read.out;
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(std::regex_match(rows[i], std::regex(data[i]))) << name << ": " << rows[i];
    }
  }
}

TEST_F(KorlinctlTest, DumpStampsFramesWithTheAdaptersClock) {
  // A burst sent while the dump waits: the stamps follow the adapter's 100 us
  // ticks, not the moments the host read the transfers.
  Process dump(Korlinctl({"dump", "1.0", "--count", "301"}));
  ExpectChannel(1, 0, "started");
  EXPECT_EQ(RunToEnd(Korlinctl({"send", "0.0", "7FF#"})).status, 0);
  EXPECT_EQ(RunToEnd(Korlinctl({"gen", "0.0", "--count", "300", "--rate", "0"})).status, 0);
  const std::vector<std::string> lines = Lines(dump.Wait().out);
  ASSERT_EQ(lines.size(), 301u);
  std::vector<double> stamps;
  // Skips the opening bracket and takes 17 characters: ten digits, the point and six digits. A
  // double near 1.7 billion still resolves about a quarter of a microsecond, so different stamps
  // stay different.
  for (const std::string& line : lines) stamps.push_back(std::stod(line.substr(1, 17)));
  // Equal neighbours are allowed, because several frames can fall into one tick; only a step
  // backwards counts as unsorted. On failure the message shows the last line in order and the
  // first one out of it.
  const auto unsorted = std::is_sorted_until(stamps.begin(), stamps.end());
  EXPECT_EQ(unsorted, stamps.end()) << lines[unsorted - stamps.begin() - 1] << "\n"
                                    << lines[std::min<std::size_t>(unsorted - stamps.begin(), 300)];
  // Leaves out the frame sent on its own, which would add a stamp that says nothing about the
  // burst.
  std::set<double> distinct(stamps.begin() + 1, stamps.end());
  EXPECT_GT(distinct.size(), 5u);  // more than the transfers the host read
}

TEST_F(KorlinctlTest, TheCExampleSendsAndReceives) {
  // Started without arguments, the example finds the daemon's adapters through the variable that
  // SetUp has set.
  const Finished example = RunToEnd({kExample});
  EXPECT_EQ(example.status, 0) << example.err;
  EXPECT_EQ(example.out, "sent 1 frame\nreceived 123#11223344\n");
}

TEST_F(KorlinctlTest, SimRunsTheDaemon) {
  TemporaryDirectory root;
  Process daemon(Korlinctl({"sim", "--dir", root.Path(), "--adapters", "1", "--prefix", "x"}));
  // The printed path, prefix x and number 00, shows that the daemon is up. Only then is it sent
  // SIGTERM, which must end it in good order with status 0.
  EXPECT_TRUE(daemon.WaitForOut(root.Path() + "/x00\n")) << daemon.Err();
  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait().status, 0);
  // Wrong arguments to sim get the same status 2 as those of the other commands.
  EXPECT_EQ(RunToEnd(Korlinctl({"sim", "--frobnicate"})).status, 2);
}

TEST(KorlinctlAlone, EveryCommandHasHelp) {
  for (const char* command : {"list", "info", "dump", "send", "gen", "status", "demo"}) {
    const Finished help = RunToEnd(Korlinctl({command, "--help"}));
    EXPECT_EQ(help.status, 0) << command;
    // rfind with position 0 tests only the beginning of the text, so the usage line must come
    // first.
    EXPECT_EQ(help.out.rfind(std::string("usage: korlinctl ") + command, 0), 0u) << help.out;
    EXPECT_NE(help.out.find("  --help"), std::string::npos) << help.out;
  }
  const Finished help = RunToEnd(Korlinctl({"--help"}));
  EXPECT_EQ(help.status, 0);
  for (const char* command : {"list", "info", "dump", "send", "gen", "status", "sim", "demo"}) {
    // The line break, two spaces and trailing space find the command's own entry in the list, not
    // a mention of its name in some other line.
    EXPECT_NE(help.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
  }
}

TEST(KorlinctlAlone, DemoRunsTheMainJobOnBuiltInAdapters) {
  ::unsetenv("KORLIN_DEVICE_DIR");
  const Finished demo = RunToEnd(Korlinctl({"demo"}));
  ASSERT_EQ(demo.status, 0) << demo.out << demo.err;
  EXPECT_EQ(demo.err, "");
  const char* expected[] = {
      R"(0 +/\S+/sim00 +korlin-sim +KORLIN-SIM +KS0000000001 +2 +1\.02)",
      R"(1 +/\S+/sim01 +korlin-sim +KORLIN-SIM +KS0000000002 +2 +1\.02)",
      R"(  serial number      KS0000000001)",
      R"(korlin0\.0 sent 3 frames; korlin1\.0 received:)",
      R"(  \(\d{10}\.\d{6}\) korlin1\.0 123#11223344)",
      R"(  \(\d{10}\.\d{6}\) korlin1\.0 1ABCDEF0#DEADBEEF)",
      R"(  \(\d{10}\.\d{6}\) korlin1\.0 456#R2)",
      R"(  \(\d{10}\.\d{6}\) korlin0\.0 321#CAFE)",
      R"(  \(\d{10}\.\d{6}\) korlin0\.0 7FF#0102030405060708)",
      R"(korlin0\.0 sent 600 frames, korlin1\.0 received 600)",
      R"(korlin0\.0 bus load [1-9]\d* %)",
      R"(korlin1\.0 reports error warning: 128 transmit errors, 0 receive errors)",
      R"(korlin1\.0 reports error passive: 128 transmit errors, 0 receive errors)",
      R"(korlin1\.0 latest error: error passive .*)",
      R"(0 +error passive +operating .* 128 .*)",
      R"(Done in \d+\.\d s: channels reset, devices closed, virtual adapters removed\.)",
  };
  const std::vector<std::string> lines = Lines(demo.out);
  std::size_t at = 0;  // in this order
  for (const char* pattern : expected) {
    const std::regex wanted(pattern);
    while (at < lines.size() && !std::regex_match(lines[at], wanted)) ++at;
    ASSERT_LT(at, lines.size()) << "missing, or out of order: " << pattern << "\n" << demo.out;
    ++at;
  }
}

}  // namespace
}  // namespace korlin::tools::testing
