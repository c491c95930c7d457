// SPDX-License-Identifier: MIT
// Suspend and resume on Windows, end to end: KORLIN.dll loaded by this
// program (its "PowerHelperWnd" window belongs to the main thread, which runs
// the tests), korlin-sim adapters served over named pipes, and
// WM_POWERBROADCAST sent to the window from another thread while the main
// thread retrieves its messages, as the system's broadcast arrives.
#include <windows.h>

#include <atomic>
#include <thread>

#include "tests/library/sim_fixture.h"
#include "tests/support/win32/process_windows.h"

namespace korlin::test {
namespace {

using sim::PipeRole;

constexpr PipeRole kPipes[] = {PipeRole::kResponses, PipeRole::kCommands, PipeRole::kFramesIn,
                               PipeRole::kFramesOut};

CanFrame Frame(std::uint32_t id) {
  CanFrame frame{};
  frame.canId = id;
  frame.length = 2;
  frame.data[0] = 0xAB;
  frame.data[1] = 0xCD;
  return frame;
}

// Adapters "a" and "b" (device indices 0 and 1), both channels on one bus.
class PowerBroadcast : public SimDevices {
 protected:
  void SetUp() override {
    SimDevices::SetUp();
    AddAdapter("a");
    AddAdapter("b");
    JoinAllToOneBus();
    window_ = test::win32::FindOwnWindow("PowerHelperWnd");
    ASSERT_NE(window_, nullptr);
    // The loader brought the library in on this thread, which keeps its window.
    ASSERT_EQ(GetWindowThreadProcessId(window_, nullptr), GetCurrentThreadId());
  }

  // Opens device d and starts its channel 0 with `config`; returns the
  // command packets that the set-up put on the wire.
  std::vector<std::string> OpenAndStartWith(std::uint32_t d, const ChannelConfig& config) {
    EXPECT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, d, 0), 1u);
    AwaitHost(d);
    adapters[d].adapter->ClearRecorded();
    EXPECT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, d, 0, &config), 1u);
    EXPECT_EQ(VCI_StartCAN(KORLIN_DEVICE_TYPE, d, 0), 1u);
    return Sent(d, PipeRole::kCommands);
  }

  // The window's answer to the event, sent from another thread and handled
  // while this thread retrieves its messages.
  LRESULT Broadcast(WPARAM event) {
    std::atomic<bool> answered{false};
    DWORD_PTR result = 0;
    std::thread system([&] {
      SendMessageTimeoutA(window_, WM_POWERBROADCAST, event, 0, SMTO_NORMAL,
                          /*timeoutMs=*/30000, &result);
      answered = true;
    });
    bool done = false;
    for (int turn = 0; turn < 3 && !done; ++turn) {
      done = test::win32::PumpMessagesUntil([&] { return answered.load(); });
    }
    system.join();
    EXPECT_TRUE(done) << "event " << event;
    return static_cast<LRESULT>(result);
  }

  // True once the library holds `count` connections on each pipe of adapter i.
  bool HostHolds(std::size_t i, int count) {
    auto held = [&] {
      for (PipeRole pipe : kPipes) {
        if (adapters[i].link->Connections(pipe) != count) return false;
      }
      return true;
    };
    for (int turn = 0; turn < 1000 && !held(); ++turn) Sleep(10);
    return held();
  }

  bool FrameCrosses(std::uint32_t from, std::uint32_t to, std::uint32_t id) {
    const CanFrame sent = Frame(id);
    if (VCI_Transmit(KORLIN_DEVICE_TYPE, from, 0, &sent, 1) != 1) return false;
    CanFrame received[4]{};
    return VCI_Receive(KORLIN_DEVICE_TYPE, to, 0, received, 4, /*waitMs=*/3000) == 1 &&
           received[0].canId == id && received[0].data[0] == 0xAB && received[0].data[1] == 0xCD;
  }

  std::uint32_t TakeError(std::uint32_t d, std::uint32_t ch) {
    ErrorInfo error{};
    EXPECT_EQ(VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, d, ch, &error), 1u);
    return error.code;
  }

  void ClearAllRecorded() {
    for (auto& a : adapters) a.adapter->ClearRecorded();
  }

  HWND window_ = nullptr;
};

TEST_F(PowerBroadcast, SuspendClosesResumeRestoresStartedChannelsByteForByte) {
  const auto setUp0 = OpenAndStartWith(0, TestConfig());
  const auto setUp1 = OpenAndStartWith(1, TestConfig({.acceptCode = 0x20000000}));
  ASSERT_FALSE(setUp0.empty());
  ASSERT_NE(setUp0, setUp1);
  // Configured, never started: left alone on resume.
  const ChannelConfig unused = TestConfig({.acceptCode = 0x40000000});
  ASSERT_EQ(VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, 1, &unused), 1u);
  ClearAllRecorded();

  EXPECT_EQ(Broadcast(PBT_APMSUSPEND), 1);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(HostHolds(i, 0));
    // A close of device type 4: both channels reset.
    EXPECT_EQ(Sent(i, PipeRole::kCommands),
              (std::vector<std::string>{"12 0F 12 00 00", "12 0F 12 00 10"}));
    EXPECT_FALSE(adapters[i].adapter->Channel(0).started);
  }
  ClearAllRecorded();

  EXPECT_EQ(Broadcast(PBT_APMRESUMESUSPEND), 1);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(HostHolds(i, 1));
    EXPECT_TRUE(adapters[i].adapter->Channel(0).started);
  }
  EXPECT_EQ(Sent(0, PipeRole::kCommands), setUp0);
  EXPECT_EQ(Sent(1, PipeRole::kCommands), setUp1);
  EXPECT_FALSE(adapters[0].adapter->Channel(1).started);
  EXPECT_EQ(TakeError(0, 0), 0u);
  EXPECT_TRUE(FrameCrosses(0, 1, 0x123));
  EXPECT_TRUE(FrameCrosses(1, 0, 0x456));
}

TEST_F(PowerBroadcast, AdapterUnpluggedDuringSuspendStaysClosed) {
  OpenAndStartWith(0, TestConfig());
  OpenAndStartWith(1, TestConfig());
  EXPECT_EQ(Broadcast(PBT_APMSUSPEND), 1);
  adapters[0].adapter->Unplug();

  EXPECT_EQ(Broadcast(PBT_APMRESUMESUSPEND), 1);
  EXPECT_EQ(TakeError(0, 0), KORLIN_ERR_COMMAND_FAILED);
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 0u);  // not open
  // The one that came back works as before.
  EXPECT_TRUE(HostHolds(1, 1));
  EXPECT_TRUE(adapters[1].adapter->Channel(0).started);
  EXPECT_EQ(TakeError(1, 0), 0u);
  // Back again, the adapter is the application's to open.
  adapters[0].adapter->Replug();
  OpenAndStartWith(0, TestConfig());
  EXPECT_TRUE(FrameCrosses(1, 0, 0x77));
}

TEST_F(PowerBroadcast, OtherPowerEventsChangeNothing) {
  OpenAndStartWith(0, TestConfig());
  OpenAndStartWith(1, TestConfig());
  ClearAllRecorded();
  for (WPARAM event : {WPARAM{PBT_APMQUERYSUSPEND}, WPARAM{PBT_APMQUERYSUSPENDFAILED},
                       WPARAM{PBT_APMPOWERSTATUSCHANGE}, WPARAM{PBT_APMRESUMEAUTOMATIC},
                       WPARAM{PBT_POWERSETTINGCHANGE}}) {
    SCOPED_TRACE(event);
    Broadcast(event);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(Sent(i, PipeRole::kCommands).empty()) << i;
      EXPECT_TRUE(HostHolds(i, 1)) << i;
      EXPECT_TRUE(adapters[i].adapter->Channel(0).started) << i;
    }
  }
  EXPECT_TRUE(FrameCrosses(0, 1, 0x321));
}

}  // namespace
}  // namespace korlin::test
