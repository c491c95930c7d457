// SPDX-License-Identifier: MIT

#include <cstring>
#include <thread>

#include "tests/library/sim_fixture.h"

namespace korlin::test {
namespace {

using sim::PipeRole;
using sim::ReplyFault;
using sim::ReplyFaultKind;

class BoardStatus : public SimDevices {
 protected:
  void SetUp() override {
    SimDevices::SetUp();
    sim::AdapterOptions options;
    options.hardwareVersion = 0x0210;
    options.firmwareVersion = 0x0102;
    options.serialNumber = "KS1234567890";
    options.hardwareType = "KORLIN-SIM";
    adapter = &AddOpenAdapter("a", options);
  }
  ErrorInfo Error(std::uint32_t ch) {
    ErrorInfo error{};
    VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, ch, &error);
    return error;
  }
  sim::Adapter* adapter = nullptr;
};

TEST_F(BoardStatus, BoardInformationFromTheAdapterAndTheConstants) {
  BoardInfo info;
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info), 1u);
  EXPECT_EQ(info.hardwareVersion, 0x0210);
  EXPECT_EQ(info.firmwareVersion, 0x0102);
  EXPECT_EQ(info.driverVersion, 0x0100);
  EXPECT_EQ(info.interfaceVersion, 0x0101);
  EXPECT_EQ(info.interruptNumber, 0);
  EXPECT_EQ(info.channelCount, 2);
  EXPECT_STREQ(info.serialNumber, "KS1234567890");
  EXPECT_STREQ(info.hardwareType, "KORLIN-SIM");
  EXPECT_EQ(static_cast<std::uint8_t>(info.hardwareType[11]), 0xEE);  // after the text: untouched
  EXPECT_EQ(info.spare[8], 0xEE);
}

TEST_F(BoardStatus, FailedQueryKeepsWhatCameBeforeAndRecordsOnTheDevice) {
  adapter->SetReplyFault(sim::kReadSerialNumber, ReplyFault{ReplyFaultKind::kDrop});
  BoardInfo info;
  std::memset(&info, 0xEE, sizeof info);
  EXPECT_EQ(VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info), 0u);
  EXPECT_EQ(info.hardwareVersion, 0x0210);
  EXPECT_EQ(info.channelCount, 2);
  EXPECT_EQ(static_cast<std::uint8_t>(info.serialNumber[0]), 0xEE);
  EXPECT_EQ(info.driverVersion, 0xEEEE);
  EXPECT_EQ(Error(KORLIN_DEVICE_ERROR).code, KORLIN_ERR_COMMAND_FAILED);
  EXPECT_EQ(Error(KORLIN_DEVICE_ERROR).code, 0u);  // reported once
  EXPECT_EQ(Error(0).code, 0u);
}

TEST_F(BoardStatus, ChannelStatusReadsItsRegistersInOrder) {
  ChannelStatus status{};
  ASSERT_EQ(VCI_ReadCANStatus(KORLIN_DEVICE_TYPE, 0, 1, &status), 1u);
  EXPECT_EQ(Sent(0, PipeRole::kCommands),
            (std::vector<std::string>{"12 0D 03 00 10 00", "12 0D 03 00 10 0B", "12 0D 03 00 10 0C",
                                      "12 0D 03 00 10 0D", "12 0D 03 00 10 0E", "12 0D 03 00 10 0F",
                                      "12 06 02 00 10", "12 0D 03 00 10 02"}));
  EXPECT_EQ(status.interruptFlags, 0);
  EXPECT_EQ(status.errorWarningLimit, adapter->Register(1, 13));
  EXPECT_LE(status.busLoad, 100u);
}

TEST_F(BoardStatus, UnreadableRegisterKeepsItsNumberAndRecordsTheFailure) {
  adapter->SetErrorCounters(0, 5, 9);
  ASSERT_NE(adapter->Register(0, 0), 0);  // a channel in reset reads non-zero
  adapter->SetReplyFault(sim::kReadRegister,
                         ReplyFault{ReplyFaultKind::kDrop, 0, 1});  // the mode read
  ChannelStatus status{};
  ASSERT_EQ(VCI_ReadCANStatus(KORLIN_DEVICE_TYPE, 0, 0, &status), 1u);
  EXPECT_EQ(status.mode, 0);  // its register number
  EXPECT_EQ(status.rxErrorCounter, 5);
  EXPECT_EQ(status.txErrorCounter, 9);
  EXPECT_EQ(status.status, adapter->Register(0, 2));
  EXPECT_EQ(Error(0).code, KORLIN_ERR_COMMAND_FAILED);
}

TEST_F(BoardStatus, UnansweredStatisticsFailTheCallAndSkipTheStatusRegister) {
  adapter->SetReplyFault(sim::kReadBusStatistics, ReplyFault{ReplyFaultKind::kDrop});
  ChannelStatus status{};
  status.busLoad = 77;
  EXPECT_EQ(VCI_ReadCANStatus(KORLIN_DEVICE_TYPE, 0, 0, &status), 0u);
  EXPECT_EQ(status.status, 2);
  EXPECT_EQ(status.busLoad, 77u);
  EXPECT_EQ(Sent(0, PipeRole::kCommands).size(), 7u);
  EXPECT_EQ(Error(0).code, KORLIN_ERR_COMMAND_FAILED);
}

TEST_F(BoardStatus, ErrorRecordsAreHandedOutOnceAndKeepTheirDetails) {
  adapter->InjectStatus(1, sim::kStatusErrorPassive, 0x42);
  ErrorInfo error{};
  for (int i = 0; i < 500; ++i) {
    error = Error(1);
    if (error.code != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(error.code, KORLIN_ERR_PASSIVE);
  const ErrorInfo again = Error(1);
  EXPECT_EQ(again.code, 0u);
  EXPECT_EQ(std::memcmp(again.detailBytes, error.detailBytes, 3), 0);
  EXPECT_EQ(VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, 2, &error), 0u);
  EXPECT_EQ(VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, 0, nullptr), 0u);
}

}  // namespace
}  // namespace korlin::test
