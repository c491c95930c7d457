// SPDX-License-Identifier: MIT
// The logind source of suspend and resume notifications, against a private
// dbus-daemon with a fake logind in this process. The callbacks stand in for
// SuspendDevices and ResumeDevices and report open devices as those do,
// from the power thread.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dll/platform/power_notifications.h"
#include "tests/power/posix/bus_peer.h"
#include "tests/power/posix/private_bus.h"

namespace korlin::test {
namespace {

// What the suspend tells of open devices: all closed; nothing, as when the
// only open device had been lost and its close fails; or open again, as when
// the application opens one meanwhile.
enum class SuspendReport { kClosed, kNothing, kReopened };

class PowerLogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Start());
    ASSERT_TRUE(logind_.Connect());
    ASSERT_TRUE(logind_.TakeLogindName());
  }

  void TearDown() override {
    StopWatching();
    platform::DevicesOpenChanged(false);
  }

  void StartWatching() {
    platform::PowerCallbacks callbacks{&PowerLogindTest::Suspend, &PowerLogindTest::Resume, this};
    void* window = nullptr;
    platform::StartPowerNotifications(callbacks, &window);
    watching_ = true;
  }

  void StopWatching() {
    if (!watching_) return;
    void* window = nullptr;
    platform::StopPowerNotifications(&window);
    watching_ = false;
  }

  // The lock is asked for once the library knows logind's owner and has its
  // matches in place, so from here on it hears logind's signals.
  void OpenDevicesAndWaitForInhibitor() {
    platform::DevicesOpenChanged(true);
    ASSERT_TRUE(PumpUntil({&logind_}, [&] { return logind_.HeldInhibitors() == 1; }));
  }

  static void Suspend(void* self) {
    auto& test = *static_cast<PowerLogindTest*>(self);
    test.heldAtSuspend_.store(test.lockGiver_.load()->HeldInhibitors());
    switch (test.reportOnSuspend_) {
      case SuspendReport::kClosed:
        platform::DevicesOpenChanged(false);
        break;
      case SuspendReport::kNothing:
        break;
      case SuspendReport::kReopened:
        platform::DevicesOpenChanged(true);
        break;
    }
    test.suspends_.fetch_add(1);
  }

  static void Resume(void* self) {
    auto& test = *static_cast<PowerLogindTest*>(self);
    test.heldAtResume_.store(test.lockGiver_.load()->HeldInhibitors());
    platform::DevicesOpenChanged(true);
    test.resumes_.fetch_add(1);
  }

  PrivateBus bus_;
  BusPeer logind_;
  std::atomic<BusPeer*> lockGiver_{&logind_};               // whose lock Suspend looks at
  SuspendReport reportOnSuspend_ = SuspendReport::kClosed;  // set before StartWatching
  std::atomic<int> suspends_{0};
  std::atomic<int> resumes_{0};
  std::atomic<int> heldAtSuspend_{-1};
  std::atomic<int> heldAtResume_{-1};
  bool watching_ = false;
};

// Whatever the suspend reports, the delay goes after it, and no new one is
// taken before the resume: it would hold the sleep up.
class SleepFromLogind : public PowerLogindTest,
                        public ::testing::WithParamInterface<SuspendReport> {};

TEST_P(SleepFromLogind, SuspendRunsUnderTheDelayAndResumeTakesItAgain) {
  reportOnSuspend_ = GetParam();
  StartWatching();
  OpenDevicesAndWaitForInhibitor();
  const InhibitCall first = logind_.InhibitCalls().at(0);
  EXPECT_EQ(first.what, "sleep");
  EXPECT_EQ(first.who, "korlin");
  EXPECT_EQ(first.why, "closing CAN adapters before sleep");
  EXPECT_EQ(first.mode, "delay");

  ASSERT_TRUE(logind_.SendPrepareForSleep(true));
  ASSERT_TRUE(
      PumpUntil({&logind_}, [&] { return suspends_ == 1 && logind_.HeldInhibitors() == 0; }));
  EXPECT_EQ(heldAtSuspend_, 1);
  EXPECT_EQ(resumes_, 0);
  // Time for a lock asked for during the sleep to be answered.
  for (int i = 0; i < 20; ++i) {
    logind_.Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  ASSERT_TRUE(logind_.SendPrepareForSleep(false));
  ASSERT_TRUE(
      PumpUntil({&logind_}, [&] { return resumes_ == 1 && logind_.HeldInhibitors() == 1; }));
  EXPECT_EQ(heldAtResume_, 0);
  EXPECT_EQ(logind_.InhibitCalls().size(), 2u);
  EXPECT_EQ(suspends_, 1);
}

INSTANTIATE_TEST_SUITE_P(DevicesAfterSuspend, SleepFromLogind,
                         ::testing::Values(SuspendReport::kClosed, SuspendReport::kNothing,
                                           SuspendReport::kReopened),
                         [](const auto& info) {
                           switch (info.param) {
                             case SuspendReport::kClosed:
                               return "Closed";
                             case SuspendReport::kNothing:
                               return "NothingReported";
                             default:
                               return "Reopened";
                           }
                         });

enum class Forgery {
  kBroadcast,              // to every listener
  kSentToLibrary,          // addressed to the library's connection, past match rules
  kAfterForgedOwnerChange  // after a NameOwnerChanged of its own naming itself
};

class SleepFromImpostor : public PowerLogindTest, public ::testing::WithParamInterface<Forgery> {};

TEST_P(SleepFromImpostor, IsIgnored) {
  StartWatching();
  OpenDevicesAndWaitForInhibitor();
  BusPeer impostor;
  ASSERT_TRUE(impostor.Connect());
  const std::string library = logind_.InhibitCalls().at(0).caller;
  switch (GetParam()) {
    case Forgery::kBroadcast:
      ASSERT_TRUE(impostor.SendPrepareForSleep(true));
      break;
    case Forgery::kSentToLibrary:
      ASSERT_TRUE(impostor.SendPrepareForSleep(true, library.c_str()));
      break;
    case Forgery::kAfterForgedOwnerChange:
      ASSERT_TRUE(impostor.SendNameOwnerChanged(impostor.UniqueName().c_str(), library.c_str()));
      ASSERT_TRUE(impostor.SendPrepareForSleep(true, library.c_str()));
      break;
  }
  // Logind's resume reaches the library after the impostor's signals: once it
  // has run, those have been handled.
  ASSERT_TRUE(logind_.SendPrepareForSleep(false));
  ASSERT_TRUE(PumpUntil({&logind_, &impostor}, [&] { return resumes_ == 1; }));
  EXPECT_EQ(suspends_, 0);
  EXPECT_EQ(logind_.HeldInhibitors(), 1);
  EXPECT_TRUE(impostor.InhibitCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(Senders, SleepFromImpostor,
                         ::testing::Values(Forgery::kBroadcast, Forgery::kSentToLibrary,
                                           Forgery::kAfterForgedOwnerChange),
                         [](const auto& info) {
                           switch (info.param) {
                             case Forgery::kBroadcast:
                               return "Broadcast";
                             case Forgery::kSentToLibrary:
                               return "SentToLibrary";
                             default:
                               return "AfterForgedOwnerChange";
                           }
                         });

// Logind restarting under a new unique name, or starting after the library.
class LogindOwner : public PowerLogindTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LogindOwner, TheNewOwnerGivesTheLockAndTheSignals) {
  const bool ranBeforeStart = GetParam();
  if (ranBeforeStart) {
    StartWatching();
    OpenDevicesAndWaitForInhibitor();
    ASSERT_TRUE(logind_.ReleaseLogindName());
  } else {
    ASSERT_TRUE(logind_.ReleaseLogindName());
    StartWatching();
    platform::DevicesOpenChanged(true);
  }
  BusPeer successor;
  ASSERT_TRUE(successor.Connect());
  ASSERT_TRUE(successor.TakeLogindName());
  lockGiver_.store(&successor);
  ASSERT_TRUE(PumpUntil({&logind_, &successor}, [&] {
    return successor.HeldInhibitors() == 1 && logind_.HeldInhibitors() == 0;
  }));

  // The former owner's resume comes first and must change nothing.
  ASSERT_TRUE(logind_.SendPrepareForSleep(false));
  ASSERT_TRUE(successor.SendPrepareForSleep(true));
  ASSERT_TRUE(PumpUntil({&logind_, &successor},
                        [&] { return suspends_ == 1 && successor.HeldInhibitors() == 0; }));
  EXPECT_EQ(resumes_, 0);
  EXPECT_EQ(heldAtSuspend_, 1);
}

INSTANTIATE_TEST_SUITE_P(Arrival, LogindOwner, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "Restarted" : "StartedLater";
                         });

// A restart of the bus breaks the library's connection: it connects again,
// lets the old lock go and takes one from, and hears the signals of, the
// logind on the new bus.
TEST_F(PowerLogindTest, ConnectsAgainWhenTheBusRestarts) {
  StartWatching();
  OpenDevicesAndWaitForInhibitor();
  ASSERT_TRUE(bus_.Restart());
  BusPeer successor;
  ASSERT_TRUE(successor.Connect());
  ASSERT_TRUE(successor.TakeLogindName());
  lockGiver_.store(&successor);
  ASSERT_TRUE(PumpUntil({&successor}, [&] {
    return successor.HeldInhibitors() == 1 && logind_.HeldInhibitors() == 0;
  }));

  ASSERT_TRUE(successor.SendPrepareForSleep(true));
  ASSERT_TRUE(
      PumpUntil({&successor}, [&] { return suspends_ == 1 && successor.HeldInhibitors() == 0; }));
  EXPECT_EQ(heldAtSuspend_, 1);
  ASSERT_TRUE(successor.SendPrepareForSleep(false));
  ASSERT_TRUE(PumpUntil({&successor}, [&] { return resumes_ == 1; }));
}

TEST_F(PowerLogindTest, InhibitorIsHeldWhileDevicesAreOpenAndNoneLeaks) {
  StartWatching();
  OpenDevicesAndWaitForInhibitor();
  platform::DevicesOpenChanged(false);
  ASSERT_TRUE(PumpUntil({&logind_}, [&] { return logind_.HeldInhibitors() == 0; }));

  // Opens and closes from several application threads at once, while lock
  // requests are under way; the last word is "open".
  std::vector<std::thread> applications;
  for (int t = 0; t < 4; ++t) {
    applications.emplace_back([] {
      for (int i = 0; i < 100; ++i) platform::DevicesOpenChanged(i % 2 == 0);
    });
  }
  for (int i = 0; i < 20; ++i) {
    logind_.Pump();
    std::this_thread::yield();
  }
  for (auto& application : applications) application.join();
  platform::DevicesOpenChanged(true);
  ASSERT_TRUE(PumpUntil({&logind_}, [&] { return logind_.HeldInhibitors() == 1; }));

  // Any lock taken on the way and not let go would still be held now.
  platform::DevicesOpenChanged(false);
  ASSERT_TRUE(PumpUntil({&logind_}, [&] { return logind_.HeldInhibitors() == 0; }));
}

TEST_F(PowerLogindTest, StopReleasesTheInhibitorAndAStartAfterItWorksAgain) {
  StartWatching();
  OpenDevicesAndWaitForInhibitor();
  StopWatching();
  // A reply still on its way holds a copy until the bus drops it.
  ASSERT_TRUE(PumpUntil({&logind_}, [&] { return logind_.HeldInhibitors() == 0; }));

  StartWatching();
  ASSERT_TRUE(PumpUntil({&logind_}, [&] { return logind_.HeldInhibitors() == 1; }));
  EXPECT_EQ(logind_.InhibitCalls().size(), 2u);
  ASSERT_TRUE(logind_.SendPrepareForSleep(true));
  ASSERT_TRUE(PumpUntil({&logind_}, [&] { return suspends_ == 1; }));
}

// A system bus address that leads nowhere, or to a socket that never
// answers: no power handling, and start and stop return.
class WithoutBus : public ::testing::TestWithParam<bool> {};

TEST_P(WithoutBus, StartAndStopReturnAndNothingIsCalled) {
  char directory[] = "/tmp/korlin-nobus-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string path = std::string(directory) + "/system_bus_socket";
  int silent = -1;
  if (GetParam()) {
    silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  static std::atomic<int> calls{0};
  auto count = [](void*) { calls.fetch_add(1); };
  void* window = nullptr;
  platform::StartPowerNotifications({count, count, nullptr}, &window);
  EXPECT_EQ(window, nullptr);
  platform::DevicesOpenChanged(true);
  platform::DevicesOpenChanged(false);
  platform::StopPowerNotifications(&window);
  EXPECT_EQ(calls, 0);

  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  if (silent >= 0) ::close(silent);
  ::unlink(path.c_str());
  ::rmdir(directory);
}

INSTANTIATE_TEST_SUITE_P(Address, WithoutBus, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SilentSocket" : "NoSocket"; });

}  // namespace
}  // namespace korlin::test
