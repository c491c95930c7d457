// SPDX-License-Identifier: MIT
// Every fault korlin-sim can inject, against the functions it affects: the
// result the library must return, the error records it must leave and the
// received frames it must keep. One row per case; each row is a test case of
// its own (its own ctest entry), so the rows that wait out the fixed 1000 ms
// and 2000 ms time-outs run side by side.
//
// Set-up of every row: device 0 (adapter "a") open with channel 0 started at
// 500 kbit/s, on a bus with adapter "b" whose channel 0 acknowledges; three
// received frames already wait on device 0, channel 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "korlin.h"
#include "sim/device_model.h"
#include "sim/simulator.h"
#include "sim/wire.h"
#include "tests/support/sim_rig.h"
#include "tests/support/test_records.h"

namespace korlin::test {
namespace {

using sim::AckFault;
using sim::AckFaultKind;
using sim::PipeRole;
using sim::ReplyFault;
using sim::ReplyFaultKind;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFailed = KORLIN_ERR_COMMAND_FAILED;
constexpr std::uint32_t kQueuedBefore = 3;

std::vector<std::uint8_t> DeviceFrames(std::uint32_t first, std::uint32_t count) {
  std::vector<std::uint8_t> bytes(count * sim::kDeviceFrameSize, 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* f = &bytes[i * sim::kDeviceFrameSize];
    f[6] = 0x08;  // channel 0, 8 bytes
    const std::uint32_t id = (first + i) << 5;
    for (int k = 0; k < 4; ++k) f[7 + k] = static_cast<std::uint8_t>(id >> (8 * k));
  }
  return bytes;
}

// A successful 16-byte reply to `code` carrying `data`, as the adapter sends it.
std::vector<std::uint8_t> Reply(sim::CommandCode code, std::vector<std::uint8_t> data) {
  std::vector<std::uint8_t> reply(sim::kReplySize, 0);
  reply[0] = sim::kReplyMarker;
  reply[1] = code;
  reply[2] = static_cast<std::uint8_t>(sim::kReplySuccess | (1 + data.size()));
  std::copy(data.begin(), data.end(), reply.begin() + 4);
  return reply;
}

// Adapters "a" (device 0) and "b" on one bus; b acknowledges a's frames
// without a host of its own.
class Devices {
 public:
  Devices() : a_(rig_.AddAdapter("a")), b_(rig_.AddAdapter("b")) {
    rig_.Join("faults", {&a_, &b_}, {0});
    sim::StartPeerChannel(b_, 0);
  }

  sim::Adapter& a() { return a_; }
  sim::Adapter& b() { return b_; }
  // The host's connect returns before a has accepted it; what a sends before
  // then goes to nobody.
  bool AwaitHost() { return rig_.WaitForHost(a_); }

  // Waits until device 0, channel 0 holds `count` frames.
  bool AwaitQueued(std::uint32_t count) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, 0, 0) < count) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  SimRig rig_;
  sim::Adapter& a_;
  sim::Adapter& b_;
};

std::uint32_t Transmit(std::uint32_t count) {
  std::vector<CanFrame> frames(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    frames[i].canId = 0x100 + i;
    frames[i].length = 1;
  }
  return VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, frames.data(), count);
}

std::uint32_t ReadMemory() {
  std::uint8_t buffer[16] = {0x00, 0x01, 12, 0};  // 12 bytes from 0x0100
  return VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_MEMORY, buffer);
}

std::uint32_t WriteMemory() {
  std::uint8_t buffer[16] = {0x08, 0x01, 12, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  return VCI_SetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_MEMORY, buffer);
}

std::uint32_t ReadRegister() {
  std::uint8_t buffer[4] = {13, 0, 0, 0};
  return VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_REGISTER, buffer);
}

std::uint32_t WriteRegister() {
  const std::uint8_t buffer[4] = {13, 0x60, 0, 0};
  return VCI_SetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_REGISTER, buffer);
}

std::uint32_t BusStatistics() {
  std::uint8_t buffer[4] = {};
  return VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_BUS_STATISTICS, buffer);
}

std::uint32_t InitCAN() {
  const ChannelConfig config = TestConfig();
  return VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, 0, &config);
}

std::uint32_t StartCAN() { return VCI_StartCAN(KORLIN_DEVICE_TYPE, 0, 0); }
std::uint32_t ResetCAN() { return VCI_ResetCAN(KORLIN_DEVICE_TYPE, 0, 0); }

std::uint32_t ReadBoardInfo() {
  BoardInfo info{};
  return VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info);
}

std::uint32_t ReadCANStatus() {
  ChannelStatus status{};
  return VCI_ReadCANStatus(KORLIN_DEVICE_TYPE, 0, 0, &status);
}

std::uint32_t Close() { return VCI_CloseDevice(KORLIN_DEVICE_TYPE, 0); }
std::uint32_t Open() { return VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0); }

// The adapter vanishes; its frame-in read fails at once, and the receiver
// takes the device to be lost.
void Unplug(Devices& d) {
  d.a().Unplug();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

struct Row {
  const char* name;
  std::function<void(Devices&)> inject;
  std::function<std::uint32_t()> call;
  std::uint32_t result;
  std::uint32_t channelError;  // channel 0's record afterwards
  std::uint32_t deviceError;   // the device's record afterwards
  std::uint32_t framesKept;    // frames that VCI_Receive then hands out, in order
  std::uint32_t waitsMs;       // the fixed time-outs the call must wait out
};

ReplyFault Drop(int times = -1) { return {ReplyFaultKind::kDrop, 0, times}; }
ReplyFault Spoil() { return {ReplyFaultKind::kSpoil, 0, -1}; }
ReplyFault Delay(std::uint32_t ms) { return {ReplyFaultKind::kDelay, ms, -1}; }

auto OnReply(sim::CommandCode code, ReplyFault fault) {
  return [=](Devices& d) { d.a().SetReplyFault(code, fault); };
}
auto OnAck(AckFault fault) {
  return [=](Devices& d) { d.a().SetAckFault(fault); };
}
auto Raw(PipeRole pipe, std::vector<std::uint8_t> bytes) {
  return [=](Devices& d) { d.a().SendRaw(pipe, bytes); };
}

const Row kRows[] = {
    // Replies dropped, spoiled (success bit clear) or late, per command code.
    {"StartReplyDropped", OnReply(sim::kStartChannel, Drop()), StartCAN, 0, kFailed, 0, 3, 1000},
    {"StartReplySpoiled", OnReply(sim::kStartChannel, Spoil()), StartCAN, 0, kFailed, 0, 3, 1000},
    {"StartReplyLateWithinItsWait", OnReply(sim::kStartChannel, Delay(300)), StartCAN, 1, 0, 0, 3,
     0},
    {"StartReplyLaterThanItsWait", OnReply(sim::kStartChannel, Delay(1500)), StartCAN, 0, kFailed,
     0, 3, 1000},
    {"ResetReplyDropped", OnReply(sim::kResetChannel, Drop()), ResetCAN, 0, kFailed, 0, 3, 1000},
    // A missing answer to the bit timing costs its wait but does not fail.
    {"InitTimingReplyDropped", OnReply(sim::kSetBitTiming, Drop()), InitCAN, 1, 0, 0, 3, 1000},
    {"InitFilterReplyDropped", OnReply(sim::kSetFilter, Drop()), InitCAN, 0, kFailed, 0, 3, 1000},
    // The board refresh of VCI_InitCAN fails into the device's record only.
    {"InitBoardRefreshDropped", OnReply(sim::kReadFirmwareVersion, Drop()), InitCAN, 1, 0, kFailed,
     3, 1000},
    {"BoardHardwareVersionDropped", OnReply(sim::kReadHardwareVersion, Drop()), ReadBoardInfo, 0, 0,
     kFailed, 3, 1000},
    {"BoardSerialNumberSpoiled", OnReply(sim::kReadSerialNumber, Spoil()), ReadBoardInfo, 0, 0,
     kFailed, 3, 1000},
    {"BoardHardwareTypeLate", OnReply(sim::kReadHardwareType, Delay(1200)), ReadBoardInfo, 0, 0,
     kFailed, 3, 1000},
    {"StatusStatisticsDropped", OnReply(sim::kReadBusStatistics, Drop()), ReadCANStatus, 0, kFailed,
     0, 3, 1000},
    // One register unanswered: the status still comes back, the failure is recorded.
    {"StatusOneRegisterDropped", OnReply(sim::kReadRegister, Drop(1)), ReadCANStatus, 1, kFailed, 0,
     3, 1000},
    {"RegisterReadSpoiled", OnReply(sim::kReadRegister, Spoil()), ReadRegister, 0, kFailed, 0, 3,
     1000},
    {"RegisterWriteDropped", OnReply(sim::kWriteRegister, Drop()), WriteRegister, 0, kFailed, 0, 3,
     1000},
    {"BusStatisticsDropped", OnReply(sim::kReadBusStatistics, Drop()), BusStatistics, 0, kFailed, 0,
     3, 1000},
    {"MemoryReadDropped", OnReply(sim::kReadMemory, Drop()), ReadMemory, 0, kFailed, 0, 3, 1000},
    {"MemoryReadLateWithinItsWait", OnReply(sim::kReadMemory, Delay(200)), ReadMemory, 1, 0, 0, 3,
     0},
    {"MemoryWriteSpoiled", OnReply(sim::kWriteMemory, Spoil()), WriteMemory, 0, kFailed, 0, 3,
     1000},
    // A reply nobody waited for, or one that came after its sender gave up,
    // never answers a later exchange.
    {"StrayReplyIsNotTheNextAnswer",
     [](Devices& d) {
       d.a().SetReplyFault(sim::kStartChannel, Drop());
       d.a().SendRaw(PipeRole::kResponses, Reply(sim::kStartChannel, {}));
       std::this_thread::sleep_for(std::chrono::milliseconds(50));
     },
     StartCAN, 0, kFailed, 0, 3, 1000},
    {"LateRegisterReplyIsNotTheNextRead",
     [](Devices& d) {
       d.a().SetReplyFault(sim::kReadRegister, {ReplyFaultKind::kDelay, 1500, 1});
       ReadRegister();
       std::this_thread::sleep_for(std::chrono::milliseconds(700));
       d.a().SetReplyFault(sim::kReadRegister, Drop());
     },
     ReadRegister, 0, kFailed, 0, 3, 1000},
    {"LateFirmwareReplyIsNotTheNextHardwareVersion",
     [](Devices& d) {
       d.a().SetReplyFault(sim::kReadFirmwareVersion, {ReplyFaultKind::kDelay, 1500, 1});
       ReadBoardInfo();
       std::this_thread::sleep_for(std::chrono::milliseconds(700));
       d.a().SetReplyFault(sim::kReadHardwareVersion, Drop());
     },
     ReadBoardInfo, 0, 0, kFailed, 3, 1000},
    {"StrayReplyOfAnotherCodeOfTheKindIsPassedOver",
     [](Devices& d) {
       d.a().SetReplyFault(sim::kReadHardwareVersion, Delay(300));
       d.a().SendRaw(PipeRole::kResponses, Reply(sim::kReadFirmwareVersion, {9, 9}));
     },
     ReadBoardInfo, 1, 0, 0, 3, 300},

    // Acknowledgements dropped, shortened or late.
    {"AckDropped", OnAck({AckFaultKind::kDrop, 0, 0, -1}), [] { return Transmit(7); }, 0, kFailed,
     0, 3, 2000},
    {"AckShortenedEndsTheTransmit", OnAck({AckFaultKind::kShorten, 0, 2, -1}),
     [] { return Transmit(7); }, 3, 0, 0, 3, 0},
    {"AckOfNoFrameSendsNothingAndRecordsNothing", OnAck({AckFaultKind::kShorten, 0, 0, -1}),
     [] { return Transmit(7); }, 0, 0, 0, 3, 0},
    {"AckLateWithinItsWait", OnAck({AckFaultKind::kDelay, 300, 0, -1}), [] { return Transmit(4); },
     4, 0, 0, 3, 0},
    {"AckLaterThanItsWait", OnAck({AckFaultKind::kDelay, 2500, 0, -1}), [] { return Transmit(1); },
     0, kFailed, 0, 3, 2000},
    // An acknowledgement that came after its wait gave up is not the next
    // batch's.
    {"LateAckIsNotTheNextBatchs",
     [](Devices& d) {
       d.a().SetAckFault({AckFaultKind::kDelay, 2500, 0, -1});
       Transmit(1);
       std::this_thread::sleep_for(std::chrono::milliseconds(700));
     },
     [] { return Transmit(3); }, 0, kFailed, 0, 3, 2000},
    {"AckForAChannelThatDoesNotExist", Raw(PipeRole::kResponses, {sim::kAckMarker, 7, 3}),
     [] { return Transmit(1); }, 1, 0, 0, 3, 0},

    // Short and broken transfers.
    {"OneByteReplyIsDiscarded", Raw(PipeRole::kResponses, {sim::kReplyMarker}), StartCAN, 1, 0, 0,
     3, 0},
    {"OneByteFrameInTransferIsDiscarded",
     [](Devices& d) {
       d.a().SendRaw(PipeRole::kFramesIn, {0x00});
       d.a().SendRaw(PipeRole::kFramesIn, DeviceFrames(10, 2));
       d.AwaitQueued(kQueuedBefore + 2);
     },
     StartCAN, 1, 0, 0, 5, 0},
    {"TruncatedFrameIsDropped",
     [](Devices& d) {
       std::vector<std::uint8_t> bytes = DeviceFrames(10, 2);
       bytes.resize(19 + 10);
       d.a().SendRaw(PipeRole::kFramesIn, bytes);
       d.a().SendRaw(PipeRole::kFramesIn, DeviceFrames(11, 1));
       d.AwaitQueued(kQueuedBefore + 2);
     },
     StartCAN, 1, 0, 0, 5, 0},
    {"TrailingPartialFrameAfterEveryTransfer",
     [](Devices& d) {
       d.a().SetTrailingPartialFrame(11);
       sim::BusFrame frame;
       frame.dlc = 1;
       for (std::uint32_t id = 0x20; id < 0x24; ++id) {
         frame.id = id;
         d.a().DeliverFrame(0, frame);
       }
       d.AwaitQueued(kQueuedBefore + 4);
     },
     StartCAN, 1, 0, 0, 7, 0},

    // Stalled pipes: the adapter takes nothing.
    {"CommandPipeStalled", [](Devices& d) { d.a().SetStall(PipeRole::kCommands, true); }, StartCAN,
     0, kFailed, 0, 3, 1000},
    {"FrameOutPipeStalled", [](Devices& d) { d.a().SetStall(PipeRole::kFramesOut, true); },
     [] { return Transmit(1); }, 0, kFailed, 0, 3, 2000},

    // Unplugged: nothing is waited for, the received frames stay.
    {"UnpluggedStart", Unplug, StartCAN, 0, kFailed, 0, 3, 0},
    {"UnpluggedTransmit", Unplug, [] { return Transmit(3); }, 0, kFailed, 0, 3, 0},
    {"UnpluggedBoardInfo", Unplug, ReadBoardInfo, 0, 0, kFailed, 3, 0},
    {"UnpluggedMemoryRead", Unplug, ReadMemory, 0, kFailed, 0, 3, 0},
    {"UnpluggedCloseOnlyReleasesTheClaim", Unplug, Close, 0, 0, 0, 3, 0},
    {"UnpluggedOpenIsRefused",
     [](Devices& d) {
       Close();
       Unplug(d);
     },
     Open, 0, 0, 0, 3, 0},
    // A close and an open that come right after a loss, while the lost
    // device's receiver may still be releasing it: the reopened device
    // works, every time.
    {"CloseAndOpenRightAfterALoss",
     [](Devices& d) {
       for (int i = 0; i < 20; ++i) {
         d.a().Unplug();
         Close();
         d.a().Replug();
         if (Open() != 1) return;  // the call below then fails
       }
       ErrorInfo error{};
       VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, 0, &error);  // what the closes' resets left
     },
     StartCAN, 1, 0, 0, 3, 0},
    {"ReplugThenCloseAndOpenWorkAgain",
     [](Devices& d) {
       Unplug(d);
       d.a().Replug();
     },
     [] {
       Close();
       return Open() == 1 && InitCAN() == 1 && StartCAN() == 1 ? 1u : 0u;
     },
     1, 0, 0, 3, 0},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, ResultRecordsAndFrames) {
  const Row& row = GetParam();
  Devices devices;
  ASSERT_EQ(Open(), 1u);
  ASSERT_TRUE(devices.AwaitHost());
  ASSERT_EQ(InitCAN(), 1u);
  ASSERT_EQ(StartCAN(), 1u);
  VCI_ClearBuffer(KORLIN_DEVICE_TYPE, 0, 0);
  devices.a().SendRaw(PipeRole::kFramesIn, DeviceFrames(0, kQueuedBefore));
  ASSERT_TRUE(devices.AwaitQueued(kQueuedBefore));
  ErrorInfo error{};
  VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, 0, &error);
  VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, KORLIN_DEVICE_ERROR, &error);

  row.inject(devices);
  const auto start = Clock::now();
  const std::uint32_t result = row.call();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();

  EXPECT_EQ(result, row.result);
  ErrorInfo channel{}, device{};
  ASSERT_EQ(VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, 0, &channel), 1u);
  ASSERT_EQ(VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, KORLIN_DEVICE_ERROR, &device), 1u);
  EXPECT_EQ(channel.code, row.channelError);
  EXPECT_EQ(device.code, row.deviceError);
  // The call waits out its time-outs, and not much longer.
  EXPECT_GE(ms, static_cast<long long>(row.waitsMs) - 20);
  EXPECT_LE(ms, static_cast<long long>(row.waitsMs) + 1500);

  EXPECT_EQ(VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, 0, 0), row.framesKept);
  CanFrame frames[16];
  const std::uint32_t n = VCI_Receive(KORLIN_DEVICE_TYPE, 0, 0, frames, 16, 0);
  ASSERT_EQ(n, row.framesKept);
  for (std::uint32_t i = 1; i < n; ++i) EXPECT_LT(frames[i - 1].canId, frames[i].canId);
  devices.a().ClearFaults();
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korlin::test
