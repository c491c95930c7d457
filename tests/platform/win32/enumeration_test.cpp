// SPDX-License-Identifier: MIT
// The SetupAPI enumerator against interfaces registered in Wine's own
// device database, with the pipes behind them served by the test.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "dll/platform/interface_enumerator.h"
#include "dll/platform/platform.h"
#include "sim/win32/served_interface.h"

namespace korlin::platform {
namespace {

using sim::PipeServer;
using sim::ServedInterface;

// Each test takes one interface registered by the fixture, changes its state or the buffer offered
// for its path, and checks what the enumerator then reports. Paths() runs a whole Begin, Read and
// End round and Listed() searches its result, so every call sees the device database afresh. The
// last tests go on from listing to opening, using the listed path itself and a pipe name built
// from it.
constexpr std::uint32_t kLongWaitMs = 10000;

std::string Lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7f can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

class SetupApiEnumerationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(interface_.ok()); }

  // Every path of one enumeration, by member index.
  std::vector<std::string> Paths() {
    std::vector<std::string> paths;
    // EXPECT, since ASSERT cannot be used in a function that returns a value; a failed Begin still
    // goes on to the loop.
    EXPECT_TRUE(enumerator_.Begin());
    char path[256];
    // The bound ends the walk even if kNoMoreItems never comes; members from index 64 on are not
    // seen.
    for (std::uint32_t index = 0; index < 64; ++index) {
      InterfaceEnumerator::Member member = enumerator_.Read(index, path, sizeof(path));
      if (member == InterfaceEnumerator::Member::kNoMoreItems) break;
      // A failed member leaves an empty string, so a path's position in the vector stays its
      // member index.
      paths.push_back(member == InterfaceEnumerator::Member::kFound ? path : "");
    }
    enumerator_.End();
    return paths;
  }

  bool Listed() {
    std::vector<std::string> paths = Paths();
    return std::find(paths.begin(), paths.end(), interface_.path()) != paths.end();
  }

  ServedInterface interface_;
  InterfaceEnumerator& enumerator_ = DefaultInterfaceEnumerator();
};

TEST_F(SetupApiEnumerationTest, FindsThePresentInterfaceAtItsPath) {
  // Only the instance is lowered; the reference keeps its case. Instance "AB" with reference "Ref"
  // gives root#korlinsim#ab#, the class GUID, a backslash and Ref.
  std::string expected = "\\\\?\\root#korlinsim#" + Lower(interface_.instance()) +
                         "#{77f49320-16ef-11d2-ad51-006097b514dd}\\" + interface_.reference();
  EXPECT_EQ(interface_.path(), expected);
  EXPECT_TRUE(Listed());
}

TEST_F(SetupApiEnumerationTest, AbsentInterfaceIsNotListedUntilItIsBack) {
  ASSERT_TRUE(interface_.device().SetPresent(false));
  EXPECT_FALSE(Listed());
  ASSERT_TRUE(interface_.device().SetPresent(true));
  EXPECT_TRUE(Listed());
}

TEST_F(SetupApiEnumerationTest, PathThatDoesNotFitIsAFailedMember) {
  std::vector<std::string> paths = Paths();
  auto found = std::find(paths.begin(), paths.end(), interface_.path());
  ASSERT_NE(found, paths.end());
  // The index is used again in later enumerations, so it counts on the set keeping its order
  // between Begin calls.
  auto index = static_cast<std::uint32_t>(found - paths.begin());
  std::size_t length = interface_.path().size();
  struct Case {
    std::size_t size;
    InterfaceEnumerator::Member member;
  };
  // The terminating null needs room too: a path of 80 characters fails with 80 bytes and fits in
  // 81.
  for (Case c : {Case{length, InterfaceEnumerator::Member::kFailed},
                 Case{length + 1, InterfaceEnumerator::Member::kFound}}) {
    SCOPED_TRACE(c.size);
    // One byte more than Read is told of, as a guard at path[c.size].
    std::vector<char> path(c.size + 1, '#');
    ASSERT_TRUE(enumerator_.Begin());
    EXPECT_EQ(enumerator_.Read(index, path.data(), c.size), c.member);
    // Nothing is written past the room given.
    EXPECT_EQ(path[c.size], '#');
    if (c.member == InterfaceEnumerator::Member::kFound) {
      EXPECT_EQ(path.data(), interface_.path());
    }
    enumerator_.End();
  }
}

TEST_F(SetupApiEnumerationTest, ReadOutsideASetFails) {
  char path[256];
  // Closes whatever set may be open, so that Read has none to work on.
  enumerator_.End();
  EXPECT_EQ(enumerator_.Read(0, path, sizeof(path)), InterfaceEnumerator::Member::kFailed);
}

TEST_F(SetupApiEnumerationTest, PathsReachTheServedPipes) {
  enumerator_.Probe(interface_.path().c_str());
  EXPECT_TRUE(interface_.pipes().WaitForAccepted(PipeServer::kControl, 1, kLongWaitMs));

  std::string commands = interface_.path() + kPipeSeparator + "PIPE01";
  Handle pipe = OpenFile(commands.c_str(), /*overlapped=*/true);
  ASSERT_TRUE(IsValid(pipe));
  Overlapped overlapped;
  overlapped.event = NewEvent(/*manualReset=*/true);
  const std::uint8_t packet[4] = {0x10, 0x20, 0x30, 0x40};
  std::uint32_t count = 0;
  IoStart start = WriteFile(pipe, packet, sizeof(packet), &count, &overlapped);
  ASSERT_NE(start, IoStart::kFailed);
  // A pending write has no count yet; packet and overlapped must stay alive until the wait
  // returns.
  if (start == IoStart::kPending) {
    ASSERT_TRUE(GetOverlappedResult(pipe, &overlapped, &count, /*wait=*/true));
  }
  // Fatal on timeout, since indexing an empty Received(1) would be undefined.
  ASSERT_TRUE(interface_.pipes().WaitForReceived(1, 1, kLongWaitMs));
  EXPECT_EQ(interface_.pipes().Received(1)[0],
            PipeServer::Message(packet, packet + sizeof(packet)));
  CloseHandle(pipe);
  CloseHandle(overlapped.event);
}

TEST_F(SetupApiEnumerationTest, UnpluggedInterfaceIsGoneAndItsPathOpensNothing) {
  ASSERT_TRUE(interface_.Unplug());
  EXPECT_FALSE(Listed());
  EXPECT_EQ(OpenFile(interface_.path().c_str(), /*overlapped=*/false), kInvalidHandle);
  ASSERT_TRUE(interface_.Plug());
  EXPECT_TRUE(Listed());
  Handle control = OpenFile(interface_.path().c_str(), /*overlapped=*/false);
  EXPECT_TRUE(IsValid(control));
  CloseHandle(control);
}

}  // namespace
}  // namespace korlin::platform
