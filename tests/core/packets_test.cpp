// SPDX-License-Identifier: MIT

#include "dll/command/packets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dll/command/board_status.h"
#include "tests/support/test_records.h"

namespace korlin {
namespace {

std::string Hex(const CommandPacket& packet) { return test::Hex(packet.bytes, packet.length); }

const std::uint8_t kData[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const std::uint8_t kAa55[2] = {0xAA, 0x55};

struct PacketCase {
  const char* name;
  CommandPacket packet;
  const char* bytes;
};

TEST(CommandPackets, BytesOnTheWire) {
  // The third byte counts the bytes behind it, but not the checksum that ends a memory packet:
  // writing two bytes gives 06 for 00 10 00 02 AA 55, and CF follows. Reset is the exception noted
  // in its row. Channel 1 shows as 0x10 in the channel byte, and bit 0 of the work mode adds 0x80,
  // hence 90 for listen-only timing. Memory addresses go low byte first, the acceptance code high
  // byte first.
  const PacketCase cases[] = {
      {"hardware version", MakeQuery(kReadHardwareVersion), "12 01 01 00"},
      {"firmware version", MakeQuery(kReadFirmwareVersion), "12 12 01 00"},
      {"hardware type", MakeQuery(kReadHardwareType), "12 15 01 00"},
      {"listen-only timing, channel 1", MakeBitTiming(1, test::TestConfig({.workMode = 1})),
       "12 03 04 00 90 00 1C"},
      {"only bit 0 of the work mode",
       MakeBitTiming(0, test::TestConfig({.workMode = 2, .btr0 = 0x01})), "12 03 04 00 00 01 1C"},
      {"filter, channel 1", MakeAcceptanceFilter(1, test::TestConfig({.acceptCode = 0x80000000})),
       "12 04 0A 00 50 80 00 00 00 FF FF FF FF"},
      {"start channel 0", MakeChannelCommand(kStartChannel, 0), "12 0E 02 00 00"},
      {"reset carries 0x12 as its length", MakeChannelCommand(kResetChannel, 1), "12 0F 12 00 10"},
      {"bus statistics, channel 1", MakeChannelCommand(kReadBusStatistics, 1), "12 06 02 00 10"},
      {"read register 14", MakeReadRegister(0, 14), "12 0D 03 00 00 0E"},
      {"write register 13", MakeWriteRegister(1, 13, 0x60), "12 0C 04 00 10 0D 60"},
      {"read memory 0x0100", MakeReadMemory(0x0100, 8), "12 07 04 00 00 01 08 DA"},
      {"read memory 0x000E", MakeReadMemory(0x000E, 8), "12 07 04 00 0E 00 08 CD"},
      {"read memory address cut to 16 bits", MakeReadMemory(0x10004, 4), "12 07 04 00 04 00 04 DB"},
      {"write memory, two bytes", MakeWriteMemory(0x0010, 2, kAa55),
       "12 08 06 00 10 00 02 AA 55 CF"},
      {"write memory, eight bytes", MakeWriteMemory(0x0010, 8, kData),
       "12 08 0C 00 10 00 08 01 02 03 04 05 06 07 08 9E"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.packet), c.bytes) << c.name;
}

TEST(CommandPackets, MemoryPacketsSumToZero) {
  for (std::uint32_t n = 1; n <= 8; ++n) {
    // The read addresses run from 0xFFFD to 0x10004 and pass the 16-bit limit at n = 4, so the
    // checksum must match the address as cut, not as given.
    for (const CommandPacket& packet :
         {MakeReadMemory(0xFFFC + n, n), MakeWriteMemory(0x1234, n, kData)}) {
      // Eight bits drop the carries: the read of 0x0100 above adds up to 0x26 before its checksum
      // 0xDA, and 0x100 leaves 0.
      std::uint8_t sum = 0;
      for (std::uint32_t i = 0; i < packet.length; ++i)
        sum = static_cast<std::uint8_t>(sum + packet.bytes[i]);
      EXPECT_EQ(sum, 0) << Hex(packet);
    }
  }
}

TEST(BusLoad, ShareOfTheFirstCount) {
  struct {
    std::uint32_t first, second, load;
  } const cases[] = {
      {0, 12345, 0},
      {1, 3, 25},
      {2, 1, 66},
      {3, 0, 100},
      {0, 0, 0},
      // Counts whose 32-bit product or sum would wrap.
      {0xFFFFFFFF, 0xFFFFFFFF, 50},
      {0x80000000, 0x80000000, 50},
      {0xFFFFFFFF, 0, 100},
  };
  // The percentage is cut, not rounded: 2 of 3 gives 66. Two zero counts must give 0 without a
  // division, and two counts of 0x80000000 would look the same if they were added in 32 bits.
  for (const auto& c : cases) {
    EXPECT_EQ(BusLoadPercent(c.first, c.second), c.load) << c.first << "/" << c.second;
  }
}

TEST(ReplyText, CopiesTheMeaningfulBytesAndEndsThem) {
  struct {
    std::uint8_t statusByte;
    std::size_t copied;
  } const cases[] = {
      {0x8D, 12},
      {0x81, 0},
      {0x85, 4},
      // Nibbles that give fewer than 0 or more than 12 bytes are cut.
      {0x80, 0},
      {0x8E, 12},
      {0x8F, 12},
  };
  // The low nibble of the status byte is one more than the number of text bytes: 0x85 gives 5 - 1
  // = 4, so "ABCD". 0x8F would give 14 and is held to the 12 letters that bytes 4 to 15 can carry.
  for (const auto& c : cases) {
    std::uint8_t reply[kReplySize] = {0x12, 20, c.statusByte, 0};
    for (int i = 4; i < 16; ++i) reply[i] = static_cast<std::uint8_t>('A' + i - 4);
    char field[20];
    std::memset(field, '#', sizeof field);
    CopyReplyText(reply, field, sizeof field);
    EXPECT_EQ(std::string(field), std::string("ABCDEFGHIJKL", c.copied)) << int(c.statusByte);
    EXPECT_EQ(field[c.copied + 1], '#') << "bytes after the end keep their contents";
  }
}

}  // namespace
}  // namespace korlin
