// SPDX-License-Identifier: MIT

#include "dll/transport/device_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace korlin {
namespace {

// Stands in for the platform: a list of member indices, each a path, a
// failure, or a path whose detail cannot be read.
class FakeEnumerator : public platform::InterfaceEnumerator {
 public:
  std::vector<std::string> members;  // "" = the platform reports an error
  bool available = true;
  std::vector<std::string> probed;

  bool Begin() override { return available; }
  Member Read(std::uint32_t index, char* path, std::size_t size) override {
    if (index >= members.size()) return Member::kNoMoreItems;
    // The terminator must fit too, so a path of 255 characters needs a size of 256.
    if (members[index].empty() || members[index].size() + 1 > size) return Member::kFailed;
    std::memcpy(path, members[index].c_str(), members[index].size() + 1);
    return Member::kFound;
  }
  void Probe(const char* path) override { probed.emplace_back(path); }
  void End() override {}
};

class DevicePathsTest : public ::testing::Test {
 protected:
  DevicePathTable table{};
  FakeEnumerator devices;

  // Runs on the same table each time, so one test can follow entries from run to run. A failed
  // assertion here leaves only this helper, not the calling test.
  void Enumerate(std::vector<std::string> members) {
    devices.members = std::move(members);
    ASSERT_TRUE(EnumerateDevices(devices, table));
  }
  std::string Entry(int i) const { return table.entry[i]; }
};

TEST_F(DevicePathsTest, ReplacedAdapterTakesTheFreedEntryAndOthersStay) {
  Enumerate({"A", "B"});
  EXPECT_EQ(Entry(0), "A");
  EXPECT_EQ(Entry(1), "B");
  // C is read before B, yet must not push B out: entry 0 is free because A is missing from the
  // whole list.
  Enumerate({"C", "B"});  // A unplugged, C plugged in with a lower member index
  EXPECT_EQ(Entry(0), "C");
  EXPECT_EQ(Entry(1), "B");
  Enumerate({"B", "D", "C"});
  EXPECT_EQ(Entry(0), "C");
  EXPECT_EQ(Entry(1), "B");
  EXPECT_EQ(Entry(2), "D");
}

TEST_F(DevicePathsTest, AdaptersBackAfterAnEmptyRunTakeEntriesInMemberOrder) {
  Enumerate({"A", "B"});
  // An empty run succeeds and clears the entries, unlike a failed Begin, which leaves them.
  Enumerate({});
  EXPECT_EQ(Entry(0), "");
  EXPECT_EQ(Entry(1), "");
  Enumerate({"B", "A"});
  EXPECT_EQ(Entry(0), "B");
  EXPECT_EQ(Entry(1), "A");
}

TEST_F(DevicePathsTest, UnreadableInterfaceLosesItsEntryUntilReadAgain) {
  Enumerate({"A", "B"});
  Enumerate({"", "B"});  // A's detail cannot be read in this run
  EXPECT_EQ(Entry(0), "");
  EXPECT_EQ(Entry(1), "B");
  Enumerate({"A", "B"});
  EXPECT_EQ(Entry(0), "A");
}

TEST_F(DevicePathsTest, EveryReadPathIsProbedAndRecordedWhateverTheProbe) {
  Enumerate({"A", "", "C"});
  EXPECT_EQ(devices.probed, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(Entry(0), "A");
  // The failed member uses up no entry, so C follows A directly.
  EXPECT_EQ(Entry(1), "C");
}

TEST_F(DevicePathsTest, NoInterfaceSetLeavesTheTableAsItWas) {
  Enumerate({"A"});
  devices.available = false;
  EXPECT_FALSE(EnumerateDevices(devices, table));
  EXPECT_EQ(Entry(0), "A");
}

TEST_F(DevicePathsTest, PathsOf256CharactersOrMoreCountAsAbsent) {
  Enumerate({std::string(255, 'x'), std::string(256, 'y'), "B"});
  EXPECT_EQ(Entry(0), std::string(255, 'x'));
  EXPECT_EQ(Entry(1), "B");
}

TEST_F(DevicePathsTest, OnlyTheFirst32MemberIndicesAreConsidered) {
  std::vector<std::string> many;
  // Forty members keep the fake from reporting the end of the list, so the limit has to come from
  // the enumeration.
  for (int i = 0; i < 40; ++i) many.push_back("dev" + std::to_string(i));
  Enumerate(many);
  EXPECT_EQ(Entry(31), "dev31");
  for (int i = 0; i < 32; ++i) EXPECT_NE(Entry(i), "dev32");
}

TEST_F(DevicePathsTest, OpenReturnsInvalidForAnEmptyEntry) {
  devices.members = {"A", "B"};
  // The open functions take no table, so the fake is installed globally and the fixture's table
  // plays no part.
  platform::SetInterfaceEnumerator(&devices);
  EXPECT_EQ(OpenControlHandle(5), platform::kInvalidHandle);
  EXPECT_EQ(OpenPipe(5, "PIPE00"), platform::kInvalidHandle);
  EXPECT_EQ(OpenPipe(40, "PIPE00"), platform::kInvalidHandle);
  devices.members = {std::string(250, 'p')};  // fits, but not with "/PIPE00"
  EXPECT_EQ(OpenPipe(0, "PIPE00"), platform::kInvalidHandle);
  // The fake dies with the fixture, so a pointer left installed would dangle in later tests.
  platform::SetInterfaceEnumerator(nullptr);
}

}  // namespace
}  // namespace korlin
