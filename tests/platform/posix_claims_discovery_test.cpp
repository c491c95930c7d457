// Claims on device indices (locked files in the caller's claim directory)
// and discovery over the device directory, in the POSIX binding.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device_directory/device_listing.h"
#include "dll/platform/interface_enumerator.h"
#include "dll/platform/platform.h"
#include "dll/platform/posix/last_error.h"
#include "tests/platform/socket_peer.h"

namespace korlin::platform {
namespace {

using testing::Fd;
using testing::Listener;
using testing::ReceiveMessage;
using testing::TempDir;

// Claims of this process under a device root and a runtime directory of the
// test's own.
class NamedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORLIN_DEVICE_DIR", root_.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KORLIN_DEVICE_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  // Where the claim of `name` under the current root lies.
  std::string ClaimFile(const std::string& name) const {
    struct stat root {};
    ::stat(std::getenv("KORLIN_DEVICE_DIR"), &root);
    return runtime_.path() + "/korlin-claims/" + name + "@" + std::to_string(root.st_dev) + "-" +
           std::to_string(root.st_ino);
  }

  static Handle Claim(const char* name, bool* exists) {
    *exists = true;
    return CreateNamedMutex(name, exists);
  }

  TempDir root_;
  TempDir runtime_;
};

// A claim holds while any handle has it, and ends with the handle that made
// it, not with a handle that found it taken.
TEST_F(NamedMutexTest, ClaimHoldsUntilItsOwnHandleIsClosed) {
  bool exists = true;
  const Handle owner = Claim("VEXKORLIN7", &exists);
  ASSERT_TRUE(IsValid(owner));
  EXPECT_FALSE(exists);

  const Handle second = Claim("VEXKORLIN7", &exists);
  ASSERT_TRUE(IsValid(second));
  EXPECT_TRUE(exists);
  EXPECT_EQ(LastError(), kErrorAlreadyExists);
  ASSERT_TRUE(CloseHandle(second));

  const Handle other = Claim("VEXKORLIN8", &exists);
  EXPECT_FALSE(exists);  // names are claimed one by one
  CloseHandle(other);

  const Handle third = Claim("VEXKORLIN7", &exists);
  EXPECT_TRUE(exists);
  CloseHandle(third);

  ASSERT_TRUE(CloseHandle(owner));
  const Handle again = Claim("VEXKORLIN7", &exists);
  ASSERT_TRUE(IsValid(again));
  EXPECT_FALSE(exists);
  CloseHandle(again);
}

// The claim is a file of the caller's own, 0700 directory, named after the
// claim and the device root's identity, present while it is held; another
// device root has claims of its own, and every spelling of one root the same.
TEST_F(NamedMutexTest, ClaimIsAFileOfTheCallerScopedByTheDeviceRoot) {
  bool exists = true;
  const Handle claim = Claim("VEXKORLIN3", &exists);
  ASSERT_TRUE(IsValid(claim));
  struct stat file {};
  ASSERT_EQ(::lstat(ClaimFile("VEXKORLIN3").c_str(), &file), 0);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  struct stat directory {};
  ASSERT_EQ(::lstat((runtime_.path() + "/korlin-claims").c_str(), &directory), 0);
  EXPECT_EQ(directory.st_mode & 07777, 0700u);
  EXPECT_EQ(directory.st_uid, ::geteuid());

  ::setenv("KORLIN_DEVICE_DIR", (root_.path() + "//").c_str(), 1);
  CloseHandle(Claim("VEXKORLIN3", &exists));
  EXPECT_TRUE(exists);
  const std::string alias = runtime_.path() + "/alias";
  ASSERT_EQ(::symlink(root_.path().c_str(), alias.c_str()), 0);
  ::setenv("KORLIN_DEVICE_DIR", alias.c_str(), 1);
  CloseHandle(Claim("VEXKORLIN3", &exists));
  EXPECT_TRUE(exists);

  TempDir otherRoot;
  ::setenv("KORLIN_DEVICE_DIR", otherRoot.path().c_str(), 1);
  const Handle elsewhere = Claim("VEXKORLIN3", &exists);
  EXPECT_FALSE(exists);
  CloseHandle(elsewhere);

  ::setenv("KORLIN_DEVICE_DIR", root_.path().c_str(), 1);
  CloseHandle(claim);
  EXPECT_NE(::lstat(ClaimFile("VEXKORLIN3").c_str(), &file), 0);  // removed as it let go
}

// Runs `child` in a forked process that reports back through a pipe, and
// gives its one-byte answers to `parent`; the child is killed at the end.
class Child {
 public:
  template <class F>
  explicit Child(F child) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      const char answer = child();
      if (::write(up[1], &answer, 1) != 1) ::_exit(1);
      char wait;
      if (::read(down[0], &wait, 1) < 0) ::_exit(1);  // until the parent is done
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    up_ = up[0];
    down_ = down[1];
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(up_);
    ::close(down_);
  }
  char Answer() {
    char answer = 0;
    return ::read(up_, &answer, 1) == 1 ? answer : 0;
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int up_ = -1;
  int down_ = -1;
};

// A claim whose holder dies is free again: no claim goes stale.
TEST_F(NamedMutexTest, ClaimOfAHolderThatDiedIsFree) {
  Child holder([] {
    bool exists = true;
    return IsValid(CreateNamedMutex("VEXKORLIN0", &exists)) && !exists ? 'y' : 'n';
  });
  ASSERT_EQ(holder.Answer(), 'y');
  bool exists = false;
  CloseHandle(Claim("VEXKORLIN0", &exists));
  EXPECT_TRUE(exists);
  holder.Kill();
  const Handle claim = Claim("VEXKORLIN0", &exists);
  EXPECT_TRUE(IsValid(claim));
  EXPECT_FALSE(exists);
  CloseHandle(claim);
}

// Another local user, with the same device root and the same name: its
// claim is its own and does not block ours, and it cannot reach ours.
// "nobody" stands for that user, so this needs root.
TEST_F(NamedMutexTest, AnotherUserCanNeitherTakeNorBlockAClaim) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  TempDir theirRuntime;
  ASSERT_EQ(::chown(theirRuntime.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  bool exists = true;
  CloseHandle(Claim("VEXKORLIN0", &exists));  // makes our claim directory
  const std::string ours = ClaimFile("VEXKORLIN0");
  Child squatter([&] {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 'u';
    // Straight into our claim directory: refused.
    const int fd = ::open(ours.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) return 'o';
    ::setenv("XDG_RUNTIME_DIR", theirRuntime.path().c_str(), 1);
    bool taken = true;
    return IsValid(CreateNamedMutex("VEXKORLIN0", &taken)) && !taken ? 'y' : 'n';
  });
  ASSERT_EQ(squatter.Answer(), 'y');  // it holds a claim of its own now
  const Handle claim = Claim("VEXKORLIN0", &exists);
  EXPECT_TRUE(IsValid(claim));
  EXPECT_FALSE(exists);
  CloseHandle(claim);
}

// A runtime directory others may write is not used; a claim directory that
// is a link is not followed.
TEST_F(NamedMutexTest, UnsafeClaimDirectoriesAreNotUsed) {
  ASSERT_EQ(::chmod(runtime_.path().c_str(), 0777), 0);
  bool exists = true;
  CloseHandle(Claim("VEXKORLIN1", &exists));
  struct stat status {};
  EXPECT_NE(::lstat((runtime_.path() + "/korlin-claims").c_str(), &status), 0);

  ASSERT_EQ(::chmod(runtime_.path().c_str(), 0700), 0);
  TempDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (runtime_.path() + "/korlin-claims").c_str()), 0);
  EXPECT_EQ(Claim("VEXKORLIN1", &exists), kNoHandle);
  EXPECT_EQ(LastError(), posix::kErrorAccessDenied);
  EXPECT_NE(::lstat((elsewhere.path() + "/VEXKORLIN1").c_str(), &status), 0);
}

TEST_F(NamedMutexTest, NamesThatCannotBeFileNamesAreRefused) {
  bool exists = true;
  for (const std::string& name :
       {std::string(), std::string("VEX/KORLIN0"), std::string(200, 'n')}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Claim(name.c_str(), &exists), kNoHandle);
    EXPECT_FALSE(exists);
  }
  EXPECT_EQ(CreateNamedMutex(nullptr, &exists), kNoHandle);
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
