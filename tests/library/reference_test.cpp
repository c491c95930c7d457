// SPDX-License-Identifier: MIT

#include <cstring>
#include <thread>

#include "tests/library/sim_fixture.h"

namespace korlin::test {
namespace {

using sim::PipeRole;
using sim::ReplyFault;
using sim::ReplyFaultKind;

// Checks the reference calls against one simulated adapter that is already open as device 0. The
// open's own packets are forgotten before a test body runs, so Sent() yields just what the test's
// calls put on the command pipe, and packets can be compared whole.
class Reference : public SimDevices {
 protected:
  void SetUp() override {
    SimDevices::SetUp();
    adapter = &AddOpenAdapter("a");
  }
  // Builds the buffer a memory reference takes: start address and length, both low byte first,
  // then the data. Block(0x0200, 20) gives 00 02 14 00 and 20 zeros, which leaves room for the 20
  // bytes a read returns.
  std::vector<std::uint8_t> Block(std::uint16_t start, std::uint16_t length,
                                  std::vector<std::uint8_t> data = {}) {
    // The header, then the data, in a buffer of at least 4 + length bytes.
    data.insert(data.begin(),
                {static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(start >> 8),
                 static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)});
    // Data shorter than `length` is padded with zeros; longer data is kept whole.
    data.resize(std::max<std::size_t>(data.size(), length + 4));
    return data;
  }
  sim::Adapter* adapter = nullptr;
};

// A write takes the register number and its value; a read takes the number from byte 0 and puts
// the value over it. Channel 1 shows as 0x10 in the fifth byte of both packets.
TEST_F(Reference, RegistersAreWrittenAndRead) {
  const std::uint8_t write[2] = {13, 0x60};
  ASSERT_EQ(VCI_SetReference(KORLIN_DEVICE_TYPE, 0, 1, KORLIN_REF_REGISTER, write), 1u);
  std::uint8_t read[1] = {13};
  ASSERT_EQ(VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 1, KORLIN_REF_REGISTER, read), 1u);
  EXPECT_EQ(read[0], 0x60);
  EXPECT_EQ(Sent(0, PipeRole::kCommands),
            (std::vector<std::string>{"12 0C 04 00 10 0D 60", "12 0D 03 00 10 0D"}));
}

// A chunk holds at most 8 bytes, and a write also ends its chunk at a multiple of 16: 8 bytes from
// 0x000E go out as 2, then 6 from 0x0010, while the read asks for all 8 at once. The last byte of
// each packet brings the sum of its bytes to 0 modulo 256: in hex, 12 07 04 00 10 00 02 adds up to
// 2F, and 2F + D1 = 100.
TEST_F(Reference, MemoryWritesSplitAtSixteenByteBoundariesReadsDoNot) {
  struct {
    std::uint16_t start, length;
    std::vector<std::string> writes, reads;
  } const cases[] = {
      {0x0010, 2, {"12 08 06 00 10 00 02 01 02 CB"}, {"12 07 04 00 10 00 02 D1"}},
      {0x000E,
       8,
       {"12 08 06 00 0E 00 02 01 02 CD", "12 08 0A 00 10 00 06 03 04 05 06 07 08 A5"},
       {"12 07 04 00 0E 00 08 CD"}},
      {0x0010,
       20,
       {"12 08 0C 00 10 00 08 01 02 03 04 05 06 07 08 9E",
        "12 08 0C 00 18 00 08 09 0A 0B 0C 0D 0E 0F 10 56", "12 08 08 00 20 00 04 11 12 13 14 70"},
       {"12 07 04 00 10 00 08 CB", "12 07 04 00 18 00 08 C3", "12 07 04 00 20 00 04 BF"}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> data;
    for (std::uint16_t i = 0; i < c.length; ++i) data.push_back(static_cast<std::uint8_t>(i + 1));
    adapter->ClearRecorded();
    auto buffer = Block(c.start, c.length, data);
    ASSERT_EQ(VCI_SetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_MEMORY, buffer.data()), 1u);
    EXPECT_EQ(Sent(0, PipeRole::kCommands), c.writes) << c.start;
    adapter->ClearRecorded();
    // A fresh block with zeros for data, so the bytes compared below can only have come from the
    // read.
    auto read = Block(c.start, c.length);
    ASSERT_EQ(VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_MEMORY, read.data()), 1u);
    EXPECT_EQ(Sent(0, PipeRole::kCommands), c.reads) << c.start;
    // The answer overwrites the header, which leaves 4 spare bytes at the end to cut off.
    read.resize(c.length);
    EXPECT_EQ(read, data) << "the data from byte 0 on";
  }
}

// Four bytes fill 0xFFFC to 0xFFFF, and the other four (5 to 8) go on at address 0 in a packet of
// their own.
TEST_F(Reference, MemoryWrapsPastTheTopAddress) {
  auto buffer = Block(0xFFFC, 8, {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(VCI_SetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_MEMORY, buffer.data()), 1u);
  const auto sent = Sent(0, PipeRole::kCommands);
  ASSERT_EQ(sent.size(), 2u);
  // 20 characters are the first 7 bytes, up to the chunk's byte count; data and checksum are left
  // out.
  EXPECT_EQ(sent[0].substr(0, 20), "12 08 08 00 FC FF 04");
  EXPECT_EQ(sent[1].substr(0, 20), "12 08 08 00 00 00 04");
  EXPECT_EQ(adapter->Memory(0, 4), (std::vector<std::uint8_t>{5, 6, 7, 8}));
}

TEST_F(Reference, EmptyBlockSendsNothing) {
  auto buffer = Block(0x1234, 0);
  EXPECT_EQ(VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_MEMORY, buffer.data()), 1u);
  EXPECT_EQ(VCI_SetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_MEMORY, buffer.data()), 1u);
  // The header is still there, so a read of length 0 leaves the buffer alone as well.
  EXPECT_EQ(buffer, Block(0x1234, 0));
  EXPECT_TRUE(Sent(0, PipeRole::kCommands).empty());
}

// 20 bytes from 0x0200 need chunks of 8, 8 and 4. The second gets no answer, so the call returns 0
// without asking for the third, yet the first 8 bytes are already in the buffer. The data is
// written through channel 0 and read through channel 1, so both reach the same memory; the error
// is looked up on the channel that made the failing call.
TEST_F(Reference, BlockStopsAtTheFirstUnansweredChunk) {
  auto data = std::vector<std::uint8_t>{9, 8, 7, 6, 5, 4, 3, 2};
  auto setup = Block(0x0200, 8, data);
  ASSERT_EQ(VCI_SetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_MEMORY, setup.data()), 1u);
  adapter->ClearRecorded();
  // The first chunk is answered, every later one is not.
  adapter->SetReplyFault(sim::kReadMemory, ReplyFault{ReplyFaultKind::kDrop, 0, -1, /*after=*/1});
  auto read = Block(0x0200, 20);
  EXPECT_EQ(VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 1, KORLIN_REF_MEMORY, read.data()), 0u);
  EXPECT_EQ(Sent(0, PipeRole::kCommands).size(), 2u);  // no third packet
  read.resize(8);
  EXPECT_EQ(read, data);
  ErrorInfo error{};
  VCI_ReadErrInfo(KORLIN_DEVICE_TYPE, 0, 1, &error);
  EXPECT_EQ(error.code, KORLIN_ERR_COMMAND_FAILED);
}

TEST_F(Reference, StatusFramesAreTakenOldestFirst) {
  adapter->InjectStatus(0, sim::kStatusErrorWarning);
  adapter->InjectStatus(0, sim::kStatusBusError);
  std::vector<int> codes;
  std::uint8_t frame[sizeof(CanFrame)];
  // Injected frames take time to reach the library, so this polls for about 5 s at most.
  for (int i = 0; i < 2500 && codes.size() < 2; ++i) {
    if (VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_STATUS_FRAME, frame) == 1) {
      CanFrame f;
      // Copied out because a byte array need not be aligned for a CanFrame.
      std::memcpy(&f, frame, sizeof f);
      codes.push_back(f.statusCode);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  EXPECT_EQ(codes, (std::vector<int>{sim::kStatusErrorWarning, sim::kStatusBusError}));
  EXPECT_EQ(VCI_GetReceiveNum(KORLIN_DEVICE_TYPE, 0, 0), 0u);  // never among the data frames
}

TEST_F(Reference, TypesThatDoNothingSucceedWithoutSending) {
  std::uint8_t buffer[32] = {};
  EXPECT_EQ(VCI_SetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_BUS_STATISTICS, buffer), 1u);
  EXPECT_EQ(VCI_SetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_STATUS_FRAME, buffer), 1u);
  EXPECT_EQ(VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 0, 7, buffer), 1u);
  EXPECT_EQ(VCI_SetReference(KORLIN_DEVICE_TYPE, 0, 0, 7, buffer), 1u);
  EXPECT_TRUE(Sent(0, PipeRole::kCommands).empty());
  // They never touch the buffer, so none is needed.
  EXPECT_EQ(VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 0, 7, nullptr), 1u);
  EXPECT_EQ(VCI_SetReference(KORLIN_DEVICE_TYPE, 0, 0, 7, nullptr), 1u);
  EXPECT_EQ(VCI_SetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_BUS_STATISTICS, nullptr), 1u);
  EXPECT_EQ(VCI_SetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_STATUS_FRAME, nullptr), 1u);
  EXPECT_TRUE(Sent(0, PipeRole::kCommands).empty());
  // Types that read or write it refuse a null one.
  for (std::uint32_t type : {KORLIN_REF_REGISTER, KORLIN_REF_BUS_STATISTICS, KORLIN_REF_MEMORY,
                             KORLIN_REF_STATUS_FRAME}) {
    EXPECT_EQ(VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 0, type, nullptr), 0u) << type;
  }
  for (std::uint32_t type : {KORLIN_REF_REGISTER, KORLIN_REF_MEMORY}) {
    EXPECT_EQ(VCI_SetReference(KORLIN_DEVICE_TYPE, 0, 0, type, nullptr), 0u) << type;
  }
  // The buffer is valid here, so what is refused is channel 2.
  EXPECT_EQ(VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 2, KORLIN_REF_REGISTER, buffer), 0u);
}

TEST_F(Reference, BusStatisticsGiveTheLoad) {
  // 0xEE is 238, so the limit of 100 below fails if the call leaves buffer[1] untouched.
  std::uint8_t buffer[2] = {0xEE, 0xEE};
  ASSERT_EQ(VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_BUS_STATISTICS, buffer), 1u);
  EXPECT_LE(buffer[1], 100);
  EXPECT_EQ(Sent(0, PipeRole::kCommands), (std::vector<std::string>{"12 06 02 00 00"}));
}

}  // namespace
}  // namespace korlin::test
