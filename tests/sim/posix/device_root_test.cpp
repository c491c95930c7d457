// SPDX-License-Identifier: MIT
// Where korlin-sim serves: only in directories that no other user can
// change, never through a symbolic link, and never removing what it did not
// make. "Another user" is nobody (65534): the cases that need one run as
// root (as CI does) and are skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/posix/device_directory.h"
#include "sim/simulator.h"
#include "tests/platform/posix/socket_peer.h"

namespace korlin::sim {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// A scratch directory of the test's own, removed at the end.
class DeviceRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path().string() + "/korlin-root-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  std::string Make(const std::string& name, mode_t mode) {
    const std::string path = scratch_ + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  static void File(const std::string& path) { std::ofstream(path) << "keep"; }
  static bool GiveToNobody(const std::string& path) {
    return ::lchown(path.c_str(), kNobody, kNobody) == 0;
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }

  std::string scratch_;
};

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to stand in another user"

TEST_F(DeviceRoot, RootMadeByAnotherUserIsRefused) {
  REQUIRE_ROOT();
  const std::string root = Make("kshared", 0755);
  ASSERT_TRUE(GiveToNobody(root));
  std::string error;
  EXPECT_EQ(DeviceDirectory::Open(root, &error), nullptr);
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
}

TEST_F(DeviceRoot, RootInsideAnotherUsersDirectoryIsRefused) {
  REQUIRE_ROOT();
  const std::string theirs = Make("theirs", 0755);
  ASSERT_TRUE(GiveToNobody(theirs));
  ASSERT_EQ(::mkdir((theirs + "/root").c_str(), 0700), 0);
  std::string error;
  EXPECT_EQ(DeviceDirectory::Open(theirs + "/root", &error), nullptr);
  EXPECT_NE(error.find("another user"), std::string::npos) << error;
}

TEST_F(DeviceRoot, RootThatOthersCanWriteIsRefusedUnlessSticky) {
  const std::string open = Make("open", 0777);
  std::string error;
  EXPECT_EQ(DeviceDirectory::Open(open, &error), nullptr);
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
  const std::string sticky = Make("sticky", 01777);
  EXPECT_NE(DeviceDirectory::Open(sticky, &error), nullptr) << error;
}

TEST_F(DeviceRoot, MissingRootIsMadePrivate) {
  const std::string root = scratch_ + "/a";
  ASSERT_NE(DeviceDirectory::Open(root), nullptr);
  struct stat st;
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A missing directory on the way is a mistyped path: nothing is made, also
// as root, and the message names what is missing.
TEST_F(DeviceRoot, MissingParentIsNotMade) {
  std::string error;
  EXPECT_EQ(DeviceDirectory::Open(scratch_ + "/a/b", &error), nullptr);
  EXPECT_FALSE(Exists(scratch_ + "/a"));
  EXPECT_NE(error.find(scratch_ + "/a: No such file or directory"), std::string::npos) << error;
}

// An adapter's name taken by a link to another directory: nothing there is
// removed or made, and the adapter is not published.
TEST_F(DeviceRoot, AdapterNameThatIsASymbolicLinkIsRefusedAndItsTargetLeftAlone) {
  const std::string root = Make("root", 0700);
  const std::string elsewhere = Make("elsewhere", 0700);
  File(elsewhere + "/control");
  File(elsewhere + "/PIPE01");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/sim00").c_str()), 0);
  Simulator sim(DeviceDirectory::Open(root));
  std::string error;
  EXPECT_EQ(sim.AddAdapter({}, &error), nullptr);
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_TRUE(Exists(elsewhere + "/control"));
  EXPECT_TRUE(Exists(elsewhere + "/PIPE01"));
  for (const char* socket : {"PIPE00", "PIPE02", "PIPE03"}) {
    EXPECT_FALSE(Exists(elsewhere + "/" + socket)) << socket;
  }
}

TEST_F(DeviceRoot, AdapterDirectoryOfAnotherUserIsRefused) {
  REQUIRE_ROOT();
  const std::string root = Make("root", 0755);
  const std::string adapter = root + "/sim00";
  ASSERT_EQ(::mkdir(adapter.c_str(), 0755), 0);
  ASSERT_TRUE(GiveToNobody(adapter));
  Simulator sim(DeviceDirectory::Open(root));
  std::string error;
  EXPECT_EQ(sim.AddAdapter({}, &error), nullptr);
  EXPECT_NE(error.find("another user"), std::string::npos) << error;
  EXPECT_FALSE(Exists(adapter + "/control"));
}

// A stale directory of this user is taken over: its stale sockets are
// replaced, what else it holds is not removed, and the directory, which the
// simulator did not make, stays.
TEST_F(DeviceRoot, StaleAdapterDirectoryKeepsWhatTheSimulatorDidNotMake) {
  const std::string root = Make("root", 0700);
  const std::string adapter = root + "/sim00";
  ASSERT_EQ(::mkdir(adapter.c_str(), 0700), 0);
  File(adapter + "/notes");
  {
    Simulator sim(DeviceDirectory::Open(root));
    ASSERT_NE(sim.AddAdapter(), nullptr);
    EXPECT_TRUE(Exists(adapter + "/control"));
  }
  EXPECT_TRUE(Exists(adapter + "/notes"));
  EXPECT_FALSE(Exists(adapter + "/control"));
  // A file under a socket's name is not the simulator's to remove.
  File(adapter + "/PIPE02");
  Simulator sim(DeviceDirectory::Open(root));
  EXPECT_EQ(sim.AddAdapter(), nullptr);
  EXPECT_TRUE(Exists(adapter + "/PIPE02"));
  EXPECT_FALSE(Exists(adapter + "/control"));
}

// A driver that has stopped accepting (its backlogs full) still serves its
// directory: it is not taken over, and finding that out does not wait.
TEST_F(DeviceRoot, AdapterDirectoryOfADriverThatNoLongerAcceptsIsNotTakenOver) {
  const std::string root = Make("root", 0700);
  testing::HungAdapter hung(root + "/sim00");
  Simulator sim(DeviceDirectory::Open(root));
  std::string error;
  EXPECT_EQ(sim.AddAdapter({}, &error), nullptr);
  EXPECT_NE(error.find("served by another process"), std::string::npos) << error;
}

// The .bus rendezvous: another user's, or a link, is not joined (the bus
// stays within this process) and gets no socket.
TEST_F(DeviceRoot, BusRendezvousOfAnotherUserOrBehindALinkIsNotJoined) {
  const std::string root = Make("root", 0700);
  const std::string elsewhere = Make("elsewhere", 0700);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root + "/.bus").c_str()), 0);
  {
    Simulator sim(DeviceDirectory::Open(root));
    Adapter* a = sim.AddAdapter();
    ASSERT_NE(a, nullptr);
    sim.Join("can0", *a, 0);
    EXPECT_FALSE(Exists(elsewhere + "/can0"));
  }
  if (::geteuid() != 0) return;
  ASSERT_EQ(::unlink((root + "/.bus").c_str()), 0);
  ASSERT_EQ(::mkdir((root + "/.bus").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/.bus/can0").c_str(), 0755), 0);
  ASSERT_TRUE(GiveToNobody(root + "/.bus/can0"));
  Simulator sim(DeviceDirectory::Open(root));
  Adapter* a = sim.AddAdapter();
  ASSERT_NE(a, nullptr);
  sim.Join("can0", *a, 0);
  EXPECT_TRUE(fs::is_empty(root + "/.bus/can0"));
}

}  // namespace
}  // namespace korlin::sim
