// SPDX-License-Identifier: MIT
// Claims on device indices (locked files in the caller's claim directory)
// and discovery over the device directory, in the POSIX binding.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device_directory/adapter_claim.h"
#include "device_directory/device_listing.h"
#include "dll/platform/interface_enumerator.h"
#include "dll/platform/platform.h"
#include "dll/platform/posix/last_error.h"
#include "tests/platform/posix/socket_peer.h"

namespace korlin::platform {
namespace {

using testing::Fd;
using testing::Listener;
using testing::ReceiveMessage;
using testing::TempDir;

// A driver's control socket that answers one claim request as a test
// scripts it, in a device root of the test's own.
class ClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KORLIN_DEVICE_DIR", root_.path().c_str(), 1);
    adapter_ = root_.Make("adapter");
  }
  void TearDown() override {
    if (driver_.joinable()) driver_.join();
    ::unsetenv("KORLIN_DEVICE_DIR");
  }

  // Whether the driver closes the connection without an answer, and when.
  enum HangUp { kNever, kAfterTheRequest, kAtOnce };

  // Serves one connection: reads the request, answers `answer` (nothing
  // when empty), then waits until the library closes its end; or hangs up.
  void Serve(std::vector<std::uint8_t> answer, HangUp hangUp = kNever) {
    control_ = std::make_unique<Listener>(adapter_ + "/control");
    ASSERT_TRUE(control_->valid());
    driver_ = std::thread([this, answer, hangUp] {
      Fd connection = control_->Accept();
      if (!connection.valid()) return;
      closed_ = hangUp != kNever;
      if (hangUp == kAtOnce) return;
      std::uint8_t request[16];
      request_ = ReceiveMessage(connection.get(), request, sizeof request);
      for (int i = 0; i < 4; ++i) code_ |= static_cast<std::uint32_t>(request[i]) << (8 * i);
      if (hangUp == kAfterTheRequest) return;
      if (!answer.empty()) testing::SendMessage(connection.get(), answer.data(), answer.size());
      std::uint8_t scrap[16];
      closed_ = ReceiveMessage(connection.get(), scrap, sizeof scrap, 3000) == 0;
    });
  }
  static std::vector<std::uint8_t> Answer(std::uint32_t status, std::uint32_t pid,
                                          std::uint32_t uid) {
    std::uint8_t bytes[12];
    device_directory::EncodeClaimAnswer({status, pid, uid}, bytes);
    return {bytes, bytes + 12};
  }

  static Handle Take(Claim* outcome, const std::string& path) {
    *outcome = Claim::kHeld;
    return ClaimDevice("VEXKORLIN0", path.c_str(), outcome);
  }

  TempDir root_;
  std::string adapter_;
  std::unique_ptr<Listener> control_;
  std::thread driver_;
  ssize_t request_ = -1;
  std::uint32_t code_ = 0;
  std::atomic<bool> closed_{false};
};

// The driver's answer, and what the claim makes of it: only a granted claim
// gives a handle, which holds the connection until it is closed; a driver
// that knows no claim lets the open go on without one, one that does not
// answer fails it.
TEST_F(ClaimTest, DriversAnswerMakesTheClaim) {
  struct {
    const char* name;
    std::vector<std::uint8_t> answer;
    HangUp hangUp;
    Claim outcome;
  } const cases[] = {
      {"granted", Answer(0, 123, 456), kNever, Claim::kHeld},
      {"busy", Answer(1, 99, 65534), kNever, Claim::kTaken},
      // An older driver: the claim is an unknown code to it.
      {"unknown code", {1, 0, 0, 0}, kNever, Claim::kUnavailable},
      // A driver that keeps claims but has no room for the connection
      // (korlin-usbd at its limit of control connections), or one that says
      // what no driver says: either may hold the claim for another program
      // and refuse this one's pipes.
      {"closed after the request", {}, kAfterTheRequest, Claim::kFailed},
      {"closed at once", {}, kAtOnce, Claim::kFailed},
      {"status of no meaning", Answer(7, 0, 0), kNever, Claim::kFailed},
      {"answer of another size", {0, 0, 0, 0, 0, 0, 0, 0}, kNever, Claim::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.answer, c.hangUp);
    Claim outcome;
    const Handle claim = Take(&outcome, adapter_);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(IsValid(claim), c.outcome == Claim::kHeld);
    if (IsValid(claim)) {
      EXPECT_FALSE(closed_);
      EXPECT_TRUE(CloseHandle(claim));
    }
    driver_.join();
    if (c.hangUp != kAtOnce) {
      EXPECT_EQ(request_, 4);
      EXPECT_EQ(code_, device_directory::kClaimRequest);
    }
    EXPECT_TRUE(closed_);  // the claim ends with the connection
    control_.reset();
    request_ = -1;
    code_ = 0;
    closed_ = false;
  }
}

// A driver that took the connection but does not answer (stopped, hung)
// fails the claim after its wait; one whose backlog is full, at once.
TEST_F(ClaimTest, DriverThatDoesNotAnswerFailsTheClaim) {
  Serve({});
  Claim outcome;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Take(&outcome, adapter_), kNoHandle);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_EQ(outcome, Claim::kFailed);
  EXPECT_GE(ms, 950);
  EXPECT_LT(ms, 1500);
  driver_.join();
  control_.reset();

  testing::HungAdapter hung(root_.path() + "/hung");
  EXPECT_EQ(Take(&outcome, root_.path() + "/hung"), kNoHandle);
  EXPECT_EQ(outcome, Claim::kFailed);
}

// No adapter at the index, or one nobody serves (yet, or any more): no
// claim, and no open either (an adapter published meanwhile would refuse
// pipes without a claim).
TEST_F(ClaimTest, NoAdapterNoClaimNoOpen) {
  Claim outcome;
  EXPECT_EQ(Take(&outcome, ""), kNoHandle);
  EXPECT_EQ(outcome, Claim::kFailed);
  EXPECT_EQ(Take(&outcome, adapter_), kNoHandle);  // no control socket
  EXPECT_EQ(outcome, Claim::kFailed);
  Listener stale(adapter_ + "/control");
  stale.CloseLeavingFile();
  EXPECT_EQ(Take(&outcome, adapter_), kNoHandle);
  EXPECT_EQ(outcome, Claim::kFailed);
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

// Every socket the library connects to is looked at as `control` is: in a
// sticky adapter directory that others may write, a pipe another user put
// there (or a link) is not connected to, and nothing reaches it.
TEST_F(DirectorySafetyTest, PipesOfAnotherUserAreNotConnected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  Publish("sticky");
  const std::string adapter = dir_.path() + "/sticky";
  ASSERT_EQ(::chmod(adapter.c_str(), 01777), 0);
  Listener mine(adapter + "/PIPE00");
  Listener theirs(adapter + "/PIPE02");
  ChownToNobody(theirs.path());
  Listener elsewhere(dir_.path() + "/elsewhere");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (adapter + "/PIPE01").c_str()), 0);
  struct {
    const char* name;
    device_directory::SocketCheck check;
    const Listener* listener;
  } const cases[] = {
      {"PIPE00", device_directory::SocketCheck::kTrusted, &mine},
      {"PIPE02", device_directory::SocketCheck::kOwner, &theirs},
      {"PIPE01", device_directory::SocketCheck::kSymbolicLink, &elsewhere},
      {"PIPE03", device_directory::SocketCheck::kMissing, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = adapter + "/" + c.name;
    EXPECT_EQ(device_directory::CheckSocket(path), c.check);
    const Handle pipe = OpenFile(path.c_str(), /*overlapped=*/true);
    const bool trusted = c.check == device_directory::SocketCheck::kTrusted;
    EXPECT_EQ(IsValid(pipe), trusted);
    if (c.listener != nullptr) {
      EXPECT_EQ(c.listener->Accept(/*timeoutMs=*/50).valid(), trusted);
    }
    if (IsValid(pipe)) CloseHandle(pipe);
  }
}

}  // namespace
}  // namespace korlin::platform
