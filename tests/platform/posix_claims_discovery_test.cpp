// Claims on device indices (abstract sockets) and discovery over the device
// directory, in the POSIX binding.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device_listing.h"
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

// The probe is the listing's look at `control`: it connects nothing, so a
// driver that no longer accepts costs an enumeration nothing.
TEST_F(DiscoveryTest, ProbeConnectsNothing) {
  Publish("adapter");
  enumerator_.Probe((dir_.path() + "/adapter").c_str());
  EXPECT_FALSE(controls_.back()->Accept(/*timeoutMs=*/0).valid());
}

// Who may have placed an entry: only root, the caller and the root's owner
// are trusted, and nobody else may write what is used.
class DirectorySafetyTest : public DiscoveryTest {
 protected:
  static constexpr uid_t kNobody = 65534;

  std::vector<std::string> Adapters() {
    std::vector<std::string> names;
    if (!enumerator_.Begin()) return names;
    char path[256];
    for (std::uint32_t i = 0;
         enumerator_.Read(i, path, sizeof path) == InterfaceEnumerator::Member::kFound; ++i) {
      names.emplace_back(path + dir_.path().size() + 1);
    }
    enumerator_.End();
    return names;
  }

  // The reasons the shared lister gives, by entry name.
  std::map<std::string, device_directory::Unsafe> Ignored() {
    std::map<std::string, device_directory::Unsafe> why;
    for (const auto& entry : device_directory::ListDeviceDirectory().ignored) {
      why[entry.name] = entry.why;
    }
    return why;
  }

  static void ChownToNobody(const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), kNobody, kNobody), 0) << path;
  }
};

// A symbolic link to an adapter would give the adapter a second device
// index, out of reach of the per-index claim.
TEST_F(DirectorySafetyTest, SymbolicLinksAreNotAdapters) {
  Publish("a");
  ASSERT_EQ(::symlink((dir_.path() + "/a").c_str(), (dir_.path() + "/b").c_str()), 0);
  dir_.Make("c");
  ASSERT_EQ(::symlink((dir_.path() + "/a/control").c_str(), (dir_.path() + "/c/control").c_str()),
            0);
  EXPECT_EQ(Adapters(), std::vector<std::string>{"a"});
  const auto ignored = Ignored();
  EXPECT_EQ(ignored.at("b"), device_directory::Unsafe::kSymbolicLink);
  EXPECT_EQ(ignored.at("c"), device_directory::Unsafe::kControlLink);
}

TEST_F(DirectorySafetyTest, EntriesOthersMayWriteAreNotUsed) {
  Publish("open");
  ASSERT_EQ(::chmod((dir_.path() + "/open").c_str(), 0777), 0);
  Publish("group");
  ASSERT_EQ(::chmod((dir_.path() + "/group").c_str(), 0770), 0);
  Publish("sticky");  // others may add, not replace
  ASSERT_EQ(::chmod((dir_.path() + "/sticky").c_str(), 01777), 0);
  EXPECT_EQ(Adapters(), std::vector<std::string>{"sticky"});
  const auto ignored = Ignored();
  EXPECT_EQ(ignored.at("open"), device_directory::Unsafe::kWritableByOthers);
  EXPECT_EQ(ignored.at("group"), device_directory::Unsafe::kWritableByOthers);
}

TEST_F(DirectorySafetyTest, NothingInARootOthersMayWriteIsUsed) {
  Publish("a");
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  EXPECT_TRUE(Adapters().empty());
  EXPECT_TRUE(device_directory::ListDeviceDirectory().rootWritable);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);  // as /tmp is
  EXPECT_EQ(Adapters(), std::vector<std::string>{"a"});
}

// Another local user's directory or socket in the root: the user could
// serve an adapter of its own under a trusted name. Files owned by nobody
// stand for that user, so this needs root; as root the caller is root too,
// which makes "nobody" the only untrusted owner.
TEST_F(DirectorySafetyTest, EntriesOfAnotherUserAreNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  Publish("mine");
  Publish("theirs");
  ChownToNobody(dir_.path() + "/theirs");
  Publish("their-socket");
  ChownToNobody(dir_.path() + "/their-socket/control");
  EXPECT_EQ(Adapters(), std::vector<std::string>{"mine"});
  const auto listing = device_directory::ListDeviceDirectory();
  ASSERT_EQ(listing.ignored.size(), 2u);
  const auto ignored = Ignored();
  EXPECT_EQ(ignored.at("theirs"), device_directory::Unsafe::kOwner);
  EXPECT_EQ(ignored.at("their-socket"), device_directory::Unsafe::kControlOwner);
  for (const auto& entry : listing.ignored) {
    EXPECT_EQ(entry.owner, kNobody);
    EXPECT_NE(device_directory::Explain(entry).find("uid 65534"), std::string::npos);
  }

  // The root's owner is trusted: its entries are its own business.
  ChownToNobody(dir_.path());
  EXPECT_EQ(Adapters(), (std::vector<std::string>{"mine", "their-socket", "theirs"}));
}

}  // namespace
}  // namespace korlin::platform
