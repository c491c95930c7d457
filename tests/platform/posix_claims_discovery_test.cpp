// Claims on device indices (abstract sockets) and discovery over the device
// directory, in the POSIX binding.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/interface_enumerator.h"
#include "platform/platform.h"
#include "socket_peer.h"

namespace korlin::platform {
namespace {

using testing::Fd;
using testing::Listener;
using testing::ReceiveMessage;
using testing::TempDir;

// A claim holds while any process or handle has the name bound, and ends
// with the handle that made it, not with a handle that found it taken.
TEST(NamedMutexTest, ClaimHoldsUntilItsOwnHandleIsClosed) {
  bool exists = true;
  const Handle owner = CreateNamedMutex("VEXKORLIN7", &exists);
  ASSERT_TRUE(IsValid(owner));
  EXPECT_FALSE(exists);

  const Handle second = CreateNamedMutex("VEXKORLIN7", &exists);
  ASSERT_TRUE(IsValid(second));
  EXPECT_TRUE(exists);
  EXPECT_EQ(LastError(), kErrorAlreadyExists);
  ASSERT_TRUE(CloseHandle(second));

  const Handle other = CreateNamedMutex("VEXKORLIN8", &exists);
  EXPECT_FALSE(exists);  // names are claimed one by one
  CloseHandle(other);

  const Handle third = CreateNamedMutex("VEXKORLIN7", &exists);
  EXPECT_TRUE(exists);
  CloseHandle(third);

  ASSERT_TRUE(CloseHandle(owner));
  const Handle again = CreateNamedMutex("VEXKORLIN7", &exists);
  ASSERT_TRUE(IsValid(again));
  EXPECT_FALSE(exists);
  CloseHandle(again);
}

// The claim is the abstract socket of exactly that name, so that any other
// process of the system sees it.
TEST(NamedMutexTest, ClaimIsTheAbstractSocketOfTheName) {
  bool exists = true;
  const Handle claim = CreateNamedMutex("VEXKORLIN3", &exists);
  ASSERT_TRUE(IsValid(claim));
  std::ifstream table("/proc/net/unix");
  std::string line;
  bool listed = false;
  while (std::getline(table, line)) {
    listed = listed || line.ends_with(" @VEXKORLIN3");
  }
  EXPECT_TRUE(listed);
  CloseHandle(claim);
}

// A device root in a temp dir, named by KORLIN_DEVICE_DIR.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KORLIN_DEVICE_DIR", dir_.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("KORLIN_DEVICE_DIR"); }

  // An adapter as a driver publishes it.
  void Publish(const std::string& name) {
    dir_.Make(name);
    controls_.push_back(std::make_unique<Listener>(dir_.path() + "/" + name + "/control"));
    ASSERT_TRUE(controls_.back()->valid());
  }

  TempDir dir_;
  std::vector<std::unique_ptr<Listener>> controls_;
  InterfaceEnumerator& enumerator_ = DefaultInterfaceEnumerator();
};

TEST_F(DiscoveryTest, ListsPresentAdaptersInByteOrderOfTheirNames) {
  for (const char* name : {"b", "\xc3\xa9", "a", "Z", ".hidden"}) Publish(name);
  dir_.Make("unplugged");  // no control socket
  dir_.Make("not-a-socket");
  std::ofstream(dir_.path() + "/not-a-socket/control") << "x";
  std::ofstream(dir_.path() + "/plain-file") << "x";

  ASSERT_TRUE(enumerator_.Begin());
  char path[256];
  std::vector<std::string> found;
  std::uint32_t index = 0;
  for (; enumerator_.Read(index, path, sizeof path) == InterfaceEnumerator::Member::kFound;
       ++index) {
    found.emplace_back(path);
  }
  EXPECT_EQ(enumerator_.Read(index, path, sizeof path), InterfaceEnumerator::Member::kNoMoreItems);
  const std::string root = dir_.path() + "/";
  EXPECT_EQ(found,
            (std::vector<std::string>{root + "Z", root + "a", root + "b", root + "\xc3\xa9"}));
  // A path that does not fit the caller's buffer is a failed member, not a cut one.
  EXPECT_EQ(enumerator_.Read(0, path, root.size() + 1), InterfaceEnumerator::Member::kFailed);
  EXPECT_EQ(enumerator_.Read(0, path, root.size() + 2), InterfaceEnumerator::Member::kFound);
  enumerator_.End();
}

TEST_F(DiscoveryTest, BeginFailsWithoutADeviceRoot) {
  ::setenv("KORLIN_DEVICE_DIR", (dir_.path() + "/missing").c_str(), 1);
  EXPECT_FALSE(enumerator_.Begin());
}

TEST_F(DiscoveryTest, ProbeOpensTheControlSocketAndClosesIt) {
  Publish("adapter");
  enumerator_.Probe((dir_.path() + "/adapter").c_str());
  Fd probe = controls_.back()->Accept();
  ASSERT_TRUE(probe.valid());
  char byte;
  EXPECT_EQ(ReceiveMessage(probe.get(), &byte, 1), 0);
}

}  // namespace
}  // namespace korlin::platform
