// SPDX-License-Identifier: MIT
// A reply that comes after its call gave up never answers a later call: for
// every kind of reply that can be late, the call right after a late or a
// lost reply gets its own answer or fails, never the other call's data, and
// the calls after it work again. The adapter answers in order, so a late
// reply lands while the next call of its kind waits: the interleaving that
// once handed that call the first one's data.
#include <cstring>
#include <functional>

#include "tests/library/sim_fixture.h"

namespace korlin::test {
namespace {

using sim::ReplyFault;
using sim::ReplyFaultKind;

constexpr std::uint32_t kLateMs = 1300;  // past the 1000 ms a call waits

// A call's result and the data it handed out, as text; in the table, the
// text as a literal (a table of std::string members trips up a compiler's
// warning about uninitialised use).
struct Outcome {
  std::uint32_t result;
  std::string data;
};
struct Expected {
  std::uint32_t result;
  const char* data;
};
bool operator==(const Outcome& o, const Expected& e) {
  return o.result == e.result && o.data == e.data;
}

void PrintTo(const Outcome& o, std::ostream* out) { *out << o.result << " \"" << o.data << '"'; }
void PrintTo(const Expected& e, std::ostream* out) { *out << e.result << " \"" << e.data << '"'; }

Outcome ReadRegister(std::uint8_t reg) {
  std::uint8_t buffer[1] = {reg};
  const std::uint32_t result =
      VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_REGISTER, buffer);
  return {result, result == 1 ? std::to_string(buffer[0]) : ""};
}

Outcome ReadMemory(std::uint16_t address) {
  std::uint8_t buffer[8] = {static_cast<std::uint8_t>(address),
                            static_cast<std::uint8_t>(address >> 8), 8, 0};
  const std::uint32_t result =
      VCI_GetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_MEMORY, buffer);
  return {result, result == 1 ? Hex(buffer, sizeof buffer) : ""};
}

Outcome ReadSerialNumber() {
  BoardInfo info{};
  const std::uint32_t result = VCI_ReadBoardInfo(KORLIN_DEVICE_TYPE, 0, &info);
  return {result, result == 1 ? info.serialNumber : ""};
}

Outcome ReadStatus() {
  ChannelStatus status{};
  return {VCI_ReadCANStatus(KORLIN_DEVICE_TYPE, 0, 0, &status), ""};
}

Outcome Configure() {
  const ChannelConfig config = TestConfig();
  return {VCI_InitCAN(KORLIN_DEVICE_TYPE, 0, 0, &config), ""};
}

void WriteMemory(std::uint16_t address, std::uint8_t fill) {
  std::uint8_t buffer[12] = {static_cast<std::uint8_t>(address),
                             static_cast<std::uint8_t>(address >> 8), 8, 0};
  std::memset(buffer + 4, fill, 8);
  ASSERT_EQ(VCI_SetReference(KORLIN_DEVICE_TYPE, 0, 0, KORLIN_REF_MEMORY, buffer), 1u);
}

ReplyFault LateAlways() { return {ReplyFaultKind::kDelay, kLateMs, -1}; }
ReplyFault LateOnce() { return {ReplyFaultKind::kDelay, kLateMs, 1}; }
ReplyFault LostOnce() { return {ReplyFaultKind::kDrop, 0, 1}; }
ReplyFault SpoiledOnce() { return {ReplyFaultKind::kSpoil, 0, 1}; }

// The first call meets the fault and gives up; the second comes at once,
// while the first one's reply may still be on its way, and must not return
// that reply's data; the third, with the faults cleared, works.
struct Row {
  const char* name;
  std::uint8_t code;
  ReplyFault fault;
  std::function<Outcome()> first;
  Expected firstOutcome;
  std::function<void(sim::Adapter&)> between;  // the second call's own reply or data
  std::function<Outcome()> second;
  Expected secondOutcome;
  Expected thirdOutcome;  // of the second call, once more
};

constexpr const char* kSecondBlock = "22 22 22 22 22 22 22 22";
auto Nothing() {
  return [](sim::Adapter&) {};
}
auto NewSerial() {
  return [](sim::Adapter& a) { a.SetSerialNumber("KS-SECOND"); };
}

// Registers 14 and 15 hold 5 and 9 (the error counters); memory 0x100 holds
// 0x11 and 0x108 holds 0x22.
const Row kRows[] = {
    // Late, and the next one late too: its own answer never comes in time.
    {"RegisterReadLateThenLate",
     sim::kReadRegister,
     LateAlways(),
     [] { return ReadRegister(15); },
     {0, ""},
     Nothing(),
     [] { return ReadRegister(14); },
     {0, ""},
     {1, "5"}},
    {"MemoryReadLateThenLate",
     sim::kReadMemory,
     LateAlways(),
     [] { return ReadMemory(0x100); },
     {0, ""},
     Nothing(),
     [] { return ReadMemory(0x108); },
     {0, ""},
     {1, kSecondBlock}},
    {"BoardInformationLateThenLate",
     sim::kReadSerialNumber,
     LateAlways(),
     ReadSerialNumber,
     {0, ""},
     NewSerial(),
     ReadSerialNumber,
     {0, ""},
     {1, "KS-SECOND"}},
    {"StatusLateThenLate",
     sim::kReadBusStatistics,
     LateAlways(),
     ReadStatus,
     {0, ""},
     Nothing(),
     ReadStatus,
     {0, ""},
     {1, ""}},
    {"FilterLateThenLate",
     sim::kSetFilter,
     LateAlways(),
     Configure,
     {0, ""},
     Nothing(),
     Configure,
     {0, ""},
     {1, ""}},
    // Late once: the late reply comes while the next call waits, which
    // still gets its own answer.
    {"RegisterReadLateOnce",
     sim::kReadRegister,
     LateOnce(),
     [] { return ReadRegister(15); },
     {0, ""},
     Nothing(),
     [] { return ReadRegister(14); },
     {1, "5"},
     {1, "5"}},
    {"MemoryReadLateOnce",
     sim::kReadMemory,
     LateOnce(),
     [] { return ReadMemory(0x100); },
     {0, ""},
     Nothing(),
     [] { return ReadMemory(0x108); },
     {1, kSecondBlock},
     {1, kSecondBlock}},
    {"BoardInformationLateOnce",
     sim::kReadSerialNumber,
     LateOnce(),
     ReadSerialNumber,
     {0, ""},
     NewSerial(),
     ReadSerialNumber,
     {1, "KS-SECOND"},
     {1, "KS-SECOND"}},
    // Acknowledgements of a transmit come between the late reply and the
    // next read; they answer nothing but the transmit.
    {"RegisterReadLateAcrossATransmit",
     sim::kReadRegister,
     LateOnce(),
     [] { return ReadRegister(15); },
     {0, ""},
     [](sim::Adapter&) {
       const CanFrame frames[3] = {};
       VCI_Transmit(KORLIN_DEVICE_TYPE, 0, 0, frames, 3);
     },
     [] { return ReadRegister(14); },
     {1, "5"},
     {1, "5"}},
    // Spoiled (success bit clear): its call runs out its wait, and the next
    // call is answered by its own reply.
    {"RegisterReadSpoiledOnce",
     sim::kReadRegister,
     SpoiledOnce(),
     [] { return ReadRegister(15); },
     {0, ""},
     Nothing(),
     [] { return ReadRegister(14); },
     {1, "5"},
     {1, "5"}},
    {"BoardInformationSpoiledOnce",
     sim::kReadSerialNumber,
     SpoiledOnce(),
     ReadSerialNumber,
     {0, ""},
     NewSerial(),
     ReadSerialNumber,
     {1, "KS-SECOND"},
     {1, "KS-SECOND"}},
    // The timing's late answer does not stand in for the filter's, which
    // is lost.
    {"BitTimingLateFilterLost",
     sim::kSetBitTiming,
     LateOnce(),
     Configure,
     {1, ""},
     [](sim::Adapter& a) {
       a.SetReplyFault(sim::kSetBitTiming, LateOnce());
       a.SetReplyFault(sim::kSetFilter, LostOnce());
     },
     Configure,
     {0, ""},
     {1, ""}},
    // Lost for good: the next call is not made to fail for it.
    {"RegisterReadLost",
     sim::kReadRegister,
     LostOnce(),
     [] { return ReadRegister(15); },
     {0, ""},
     Nothing(),
     [] { return ReadRegister(14); },
     {1, "5"},
     {1, "5"}},
    {"MemoryReadLost",
     sim::kReadMemory,
     LostOnce(),
     [] { return ReadMemory(0x100); },
     {0, ""},
     Nothing(),
     [] { return ReadMemory(0x108); },
     {1, kSecondBlock},
     {1, kSecondBlock}},
    {"BoardInformationLost",
     sim::kReadSerialNumber,
     LostOnce(),
     ReadSerialNumber,
     {0, ""},
     NewSerial(),
     ReadSerialNumber,
     {1, "KS-SECOND"},
     {1, "KS-SECOND"}},
    {"StatusLost",
     sim::kReadBusStatistics,
     LostOnce(),
     ReadStatus,
     {0, ""},
     Nothing(),
     ReadStatus,
     {1, ""},
     {1, ""}},
    {"FilterLost",
     sim::kSetFilter,
     LostOnce(),
     Configure,
     {0, ""},
     Nothing(),
     Configure,
     {1, ""},
     {1, ""}},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class LateReply : public SimDevices, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    SimDevices::SetUp();
    adapter = &AddOpenAdapter("a");
    adapter->SetErrorCounters(0, 5, 9);
    WriteMemory(0x100, 0x11);
    WriteMemory(0x108, 0x22);
  }
  sim::Adapter* adapter = nullptr;
};

TEST_P(LateReply, NeverAnswersTheNextCallOfItsKind) {
  const Row& row = GetParam();
  adapter->SetReplyFault(row.code, row.fault);
  EXPECT_EQ(row.first(), row.firstOutcome);
  row.between(*adapter);
  EXPECT_EQ(row.second(), row.secondOutcome);
  adapter->ClearFaults();
  EXPECT_EQ(row.second(), row.thirdOutcome);
}

// A reply late enough to outlive a close comes on the response pipe of the
// next open (the driver hands the adapter's replies to whichever host is
// connected): the first read after the reopen still gets its own answer.
TEST_F(LateReply, OutlivesACloseWithoutAnsweringTheNextOpen) {
  constexpr std::uint32_t kPastTheCloseMs = 2500;  // the read's 1000, the reset's 1000
  adapter->SetReplyFault(sim::kReadRegister, {ReplyFaultKind::kDelay, kPastTheCloseMs, 1});
  EXPECT_EQ(ReadRegister(15), (Expected{0, ""}));
  EXPECT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  AwaitHost(0);
  adapter->SetErrorCounters(0, 5, 9);  // the close's reset cleared them
  EXPECT_EQ(ReadRegister(14), (Expected{1, "5"}));
  EXPECT_EQ(ReadRegister(15), (Expected{1, "9"}));
}

// Calls on a device that is not open write nothing and so leave no reply
// owed: the first calls after the open are answered without a barrier.
TEST_F(LateReply, CallsOnAClosedDeviceOweNothing) {
  ASSERT_EQ(VCI_CloseDevice(KORLIN_DEVICE_TYPE_CHANNEL0_ONLY, 0), 1u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(ReadSerialNumber(), (Expected{0, ""}));
    EXPECT_EQ(ReadRegister(14), (Expected{0, ""}));
  }
  ASSERT_EQ(VCI_OpenDevice(KORLIN_DEVICE_TYPE, 0, 0), 1u);
  AwaitHost(0);
  adapter->SetErrorCounters(0, 5, 9);  // the close's reset cleared them
  adapter->ClearRecorded();
  EXPECT_EQ(ReadSerialNumber().result, 1u);
  EXPECT_EQ(ReadRegister(14), (Expected{1, "5"}));
  // The five board queries and the register read, nothing before them.
  EXPECT_EQ(Sent(0, sim::PipeRole::kCommands).size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LateReply, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace korlin::test
