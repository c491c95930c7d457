// SPDX-License-Identifier: MIT
// Suspend and resume end to end: the core loaded with logind's signals coming
// over a private bus, and korlin-sim adapters in a device directory of the
// test's own. SuspendDevices and ResumeDevices run on the power thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dll/base/device_table.h"
#include "dll/lifecycle/library.h"
#include "korlin.h"
#include "sim/device_model.h"
#include "tests/power/posix/bus_peer.h"
#include "tests/power/posix/private_bus.h"
#include "tests/support/endless_receive.h"
#include "tests/support/sim_rig.h"
#include "tests/support/test_records.h"

namespace korlin::test {
namespace {

using sim::PipeRole;

std::vector<std::vector<std::uint8_t>> Commands(const sim::Adapter& adapter) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& message : adapter.Recorded(PipeRole::kCommands)) out.push_back(message.bytes);
  return out;
}

class SuspendResume : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.Start());
    ASSERT_TRUE(logind_.Connect());
    ASSERT_TRUE(logind_.TakeLogindName());
    LoadLibraryState();
    loaded_ = true;
    rig_ = std::make_unique<SimRig>();
    ASSERT_TRUE(rig_->ok());
    for (int i = 0; i < 2; ++i) {
      adapters_[i] = &rig_->AddAdapter("sim0" + std::to_string(i));  // device indices 0 and 1
      rig_->Join("can0", {adapters_[i]}, {0});
    }
  }

  void TearDown() override {
    rig_.reset();
    if (loaded_) UnloadLibraryState(/*closeOpenDevices=*/true);
  }

  // Opens device d and starts its channel 0 with `config`; returns the
  // command packets that set-up put on the wire.
  std::vector<std::vector<std::uint8_t>> OpenAndStart(std::uint32_t d,
                                                      const ChannelConfig& config) {
    EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, d, 0), 1u);
    adapters_[d]->ClearRecorded();
    EXPECT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, d, 0, &config), 1u);
    EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, d, 0), 1u);
    return Commands(*adapters_[d]);
  }

  // The suspend has run to its end once the delay is let go.
  void Suspend() {
    ASSERT_TRUE(PumpUntil({&logind_}, [&] { return logind_.HeldInhibitors() == 1; }));
    ASSERT_TRUE(logind_.SendPrepareForSleep(true));
    ASSERT_TRUE(PumpUntil({&logind_}, [&] {
      return Power().suspending.load() == 1 && logind_.HeldInhibitors() == 0;
    }));
  }

  void Resume() {
    for (auto* adapter : adapters_) adapter->ClearRecorded();
    ASSERT_TRUE(logind_.SendPrepareForSleep(false));
    ASSERT_TRUE(PumpUntil({&logind_}, [&] { return Power().suspending.load() == 0; }));
  }

  PrivateBus bus_;
  BusPeer logind_;
  std::unique_ptr<SimRig> rig_;
  sim::Adapter* adapters_[2] = {};
  bool loaded_ = false;
};

TEST_F(SuspendResume, StartedChannelsComeBackWithTheirSavedConfiguration) {
  const auto setUp0 = OpenAndStart(0, TestConfig());
  const auto setUp1 = OpenAndStart(1, TestConfig({.acceptCode = 0x20000000}));
  ASSERT_FALSE(setUp0.empty());
  ASSERT_NE(setUp0, setUp1);
  // Configured, never started: left alone on resume.
  const ChannelConfig unused = TestConfig({.acceptCode = 0x40000000, .btr1 = 0x14});
  ASSERT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, 1, &unused), 1u);

  Suspend();
  for (std::uint32_t d = 0; d < 2; ++d) {
    EXPECT_EQ(Power().deviceOpen[d].load(), 0u) << d;
    EXPECT_EQ(Power().reopenOnResume[d].load(), 1u) << d;
    EXPECT_EQ(Power().channelStarted[d][0].load(), 1u) << d;
  }
  EXPECT_EQ(Power().channelStarted[0][1].load(), 0u);

  Resume();
  for (std::uint32_t d = 0; d < 2; ++d) {
    EXPECT_EQ(Power().deviceOpen[d].load(), 1u) << d;
    EXPECT_EQ(Power().reopenOnResume[d].load(), 0u) << d;
    EXPECT_TRUE(adapters_[d]->Channel(0).started) << d;
  }
  EXPECT_FALSE(adapters_[0]->Channel(1).started);
  // The same packets as the application's own set-up, byte for byte.
  EXPECT_EQ(Commands(*adapters_[0]), setUp0);
  EXPECT_EQ(Commands(*adapters_[1]), setUp1);
  EXPECT_TRUE(PumpUntil({&logind_}, [&] { return logind_.HeldInhibitors() == 1; }));

  CanFrame sent{};
  sent.canId = 0x123;
  sent.length = 2;
  sent.data[0] = 0xAB;
  sent.data[1] = 0xCD;
  ASSERT_EQ(VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, &sent, 1), 1u);
  CanFrame received[4]{};
  ASSERT_EQ(VCI_Receive(KORLIN_DEVICE_TYPE, 1, 0, received, 4, /*waitMs=*/3000), 1u);
  EXPECT_EQ(received[0].canId, 0x123u);
  EXPECT_EQ(received[0].length, 2u);
  EXPECT_EQ(received[0].data[0], 0xAB);
  EXPECT_EQ(received[0].data[1], 0xCD);
}

TEST_F(SuspendResume, DeviceMissingAtResumeStaysClosedWithCommandFailed) {
  OpenAndStart(0, TestConfig());
  OpenAndStart(1, TestConfig());
  Suspend();
  adapters_[0]->Unplug();

  Resume();
  EXPECT_EQ(Power().deviceOpen[0].load(), 0u);
  EXPECT_EQ(Power().reopenOnResume[0].load(), 0u);
  EXPECT_EQ(Power().channelStarted[0][0].load(), 1u);
  ErrorInfo error{};
  ASSERT_EQ(VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, 0, &error), 1u);
  EXPECT_EQ(error.code, KORLIN_ERR_COMMAND_FAILED);
  // The adapter that came back works as before.
  EXPECT_EQ(Power().deviceOpen[1].load(), 1u);
  EXPECT_TRUE(adapters_[1]->Channel(0).started);
  EXPECT_TRUE(PumpUntil({&logind_}, [&] { return logind_.HeldInhibitors() == 1; }));
}

// The application closed a device after its adapter was lost: the resume
// leaves it closed, so the application's own open finds the index free.
TEST_F(SuspendResume, LostDeviceTheApplicationClosedIsNotReopened) {
  OpenAndStart(0, TestConfig());
  OpenAndStart(1, TestConfig());
  {
    EndlessReceive wait(0);
    ASSERT_TRUE(wait.asleep());
    adapters_[0]->Unplug();
    ASSERT_TRUE(PumpUntil({&logind_}, [&] { return wait.Ended(); }));
  }
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE, 0), 0u);
  EXPECT_EQ(Power().deviceOpen[0].load(), 0u);
  adapters_[0]->Replug();

  Suspend();
  EXPECT_EQ(Power().reopenOnResume[0].load(), 0u);
  Resume();
  EXPECT_EQ(Power().deviceOpen[0].load(), 0u);
  EXPECT_EQ(Power().deviceOpen[1].load(), 1u);
  EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u);
}

}  // namespace
}  // namespace korlin::test
