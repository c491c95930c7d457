// SPDX-License-Identifier: MIT

#include "dll/frames/device_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_records.h"

namespace korlin {
namespace {

using test::Hex;

// Reads two digits and skips one separator, so "E8 03" gives the bytes at offsets 0 and 3. Empty
// text gives no bytes, and text that is not hex makes std::stoul throw.
std::vector<std::uint8_t> Bytes(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The length is given apart from the data so that a case can claim more bytes than it holds, such
// as 12 with none. The data itself must fit the record's eight bytes; the fields not set here stay
// zero.
CanFrame Frame(std::uint32_t id, std::uint8_t extended, std::uint8_t remote, std::uint8_t length,
               std::vector<std::uint8_t> data, std::uint8_t sendMode) {
  CanFrame frame{};
  frame.canId = id;
  frame.isExtended = extended;
  frame.isRemote = remote;
  frame.length = length;
  frame.sendMode = sendMode;
  for (std::size_t i = 0; i < data.size(); ++i) frame.data[i] = data[i];
  return frame;
}

TEST(DeviceFrame, Encoding) {
  struct {
    const char* name;
    CanFrame frame;
    std::uint32_t channel;
    // Byte 5 is the send mode and byte 6 packs extended (0x80), remote (0x40), channel (from 0x10)
    // and length (low four bits). The id follows, low byte first, shifted left by 5 if standard
    // and by 3 if extended: 0x123 << 5 = 0x2460 gives 60 24, and 0x1FF << 3 = 0xFF8 gives F8 0F.
    // In the last case extended 3 counts as 1, remote 2 as 0, channel 5 as 1 and length 0x1F as
    // 15: 0x80 + 0x10 + 0x0F = 0x9F.
    const char* bytes5to18;
  } const cases[] = {
      {"standard data", Frame(0x123, 0, 0, 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 0),
       1, "00 18 60 24 00 00 11 22 33 44 55 66 77 88"},
      {"extended data", Frame(0x1FF, 1, 0, 3, {1, 2, 3}, 1), 0,
       "01 83 F8 0F 00 00 01 02 03 00 00 00 00 00"},
      {"standard remote", Frame(0x7FF, 0, 1, 0, {}, 0), 0,
       "00 40 E0 FF 00 00 00 00 00 00 00 00 00 00"},
      {"length above 8 is sent as it is", Frame(0x1, 0, 0, 12, {}, 0), 0,
       "00 0C 20 00 00 00 00 00 00 00 00 00 00 00"},
      {"only the low bits of the flags' sources", Frame(0x1, 3, 2, 0x1F, {}, 0), 5,
       "00 9F 08 00 00 00 00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    std::uint8_t out[kDeviceFrameSize];
    // With 0xEE underneath, a byte the encoder skips cannot pass for a written zero.
    std::memset(out, 0xEE, sizeof out);
    EncodeDeviceFrame(c.frame, c.channel, out);
    // The first five bytes, which carry the time stamp and status when receiving, must go out as
    // zero.
    EXPECT_EQ(Hex(out, 5), "00 00 00 00 00") << c.name;
    EXPECT_EQ(Hex(out + 5, 14), c.bytes5to18) << c.name;
  }
}

TEST(DeviceFrame, Decoding) {
  struct {
    const char* name;
    // Bytes 0 to 3 are the time stamp, low byte first (E8 03 is 1000), byte 4 the status and byte
    // 5 its data. Only the low bit of the two-bit channel field counts: 0x28 holds field 2,
    // channel 0, and 0x38 holds field 3, channel 1.
    const char* bytes;
    std::uint32_t id, timestamp, channel;
    std::uint8_t length, extended, remote, status, statusData;
  } const cases[] = {
      {"time stamp", "E8 03 00 00 00 00 08 60 24 00 00 11 22 33 44 55 66 77 88", 0x123, 1000, 0, 8,
       0, 0, 0, 0},
      {"channel field 2 is channel 0", "00 00 00 00 00 00 28 00 00 00 00 00 00 00 00 00 00 00 00",
       0, 0, 0, 8, 0, 0, 0, 0},
      {"channel field 3 is channel 1", "00 00 00 00 00 00 38 00 00 00 00 00 00 00 00 00 00 00 00",
       0, 0, 1, 8, 0, 0, 0, 0},
      {"length 15, not clamped", "00 00 00 00 00 00 0F 00 00 00 00 00 00 00 00 00 00 00 00", 0, 0,
       0, 15, 0, 0, 0, 0},
      {"extended remote", "00 00 00 00 00 00 C0 F8 0F 00 00 00 00 00 00 00 00 00 00", 0x1FF, 0, 0,
       0, 1, 1, 0, 0},
      {"status frame", "00 00 00 00 E3 5A 10 00 00 00 00 00 00 00 00 00 00 00 00", 0, 0, 1, 0, 0, 0,
       kStatusPassive, 0x5A},
  };
  for (const auto& c : cases) {
    const auto bytes = Bytes(c.bytes);
    ASSERT_EQ(bytes.size(), kDeviceFrameSize) << c.name;
    // Neither channel is 99, so a decoder that leaves the output unset fails.
    std::uint32_t channel = 99;
    const CanFrame frame = DecodeDeviceFrame(bytes.data(), &channel);
    EXPECT_EQ(frame.canId, c.id) << c.name;
    EXPECT_EQ(frame.timestamp, c.timestamp) << c.name;
    // Set for every frame, even when the time stamp is 0.
    EXPECT_EQ(frame.hasTimestamp, 1) << c.name;
    EXPECT_EQ(channel, c.channel) << c.name;
    EXPECT_EQ(frame.length, c.length) << c.name;
    EXPECT_EQ(frame.isExtended, c.extended) << c.name;
    EXPECT_EQ(frame.isRemote, c.remote) << c.name;
    EXPECT_EQ(frame.statusCode, c.status) << c.name;
    EXPECT_EQ(frame.statusData, c.statusData) << c.name;
    // All eight data bytes are copied whatever the length says, also for remote and status frames.
    EXPECT_EQ(std::memcmp(frame.data, bytes.data() + 11, 8), 0) << c.name;
  }
}

// The transfer's decode writes each record whole, the bytes no field sets
// (sendMode, spare) included, over a record full of 0xEE.
TEST(DeviceFrame, TransferDecodeWritesEveryByteOfTheRecords) {
  struct {
    const char* name;
    const char* bytes;
    // In record order: id, time stamp, hasTimestamp, a zero byte, remote, extended, length, eight
    // data bytes, status, status data and a last zero byte, 24 in all. The id bytes F8 0F read as
    // 0xFF8 >> 5 = 0x7F in the standard frame and 0xFF8 >> 3 = 0x1FF in the extended one.
    const char* record;
  } const cases[] = {
      {"standard data", "E8 03 00 00 00 00 08 60 24 00 00 11 22 33 44 55 66 77 88",
       "23 01 00 00 E8 03 00 00 01 00 00 00 08 11 22 33 44 55 66 77 88 00 00 00"},
      {"every bit set", "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF",
       "FF FF FF 1F FF FF FF FF 01 00 01 01 0F FF FF FF FF FF FF FF FF FF FF 00"},
      {"standard remote status frame, channel 1",
       "01 02 03 04 E3 5A 50 F8 0F 00 00 A1 A2 A3 A4 A5 A6 A7 A8",
       "7F 00 00 00 01 02 03 04 01 00 01 00 00 A1 A2 A3 A4 A5 A6 A7 A8 E3 5A 00"},
      {"extended data", "00 00 00 80 00 00 88 F8 0F 00 00 00 00 00 00 00 00 00 01",
       "FF 01 00 00 00 00 00 80 01 00 00 01 08 00 00 00 00 00 00 00 01 00 00 00"},
  };
  constexpr std::uint32_t kCases = sizeof cases / sizeof cases[0];
  std::vector<std::uint8_t> transfer;
  for (const auto& c : cases) {
    const auto bytes = Bytes(c.bytes);
    ASSERT_EQ(bytes.size(), kDeviceFrameSize) << c.name;
    // The frames are joined and decoded in one call, so a wrong step from one frame to the next
    // shows in the later records.
    transfer.insert(transfer.end(), bytes.begin(), bytes.end());
  }
  CanFrame records[kCases];
  std::memset(records, 0xEE, sizeof records);
  DecodeDeviceFrames(transfer.data(), kCases, records);
  for (std::uint32_t i = 0; i < kCases; ++i) {
    // Compares the whole object and not its fields, so that leftover 0xEE bytes are caught too.
    EXPECT_EQ(Hex(reinterpret_cast<const std::uint8_t*>(&records[i]), sizeof(CanFrame)),
              cases[i].record)
        << cases[i].name;
  }
}

// The transfer's decode tells the receiver when the whole transfer is one
// run of data frames of one channel, the case it files without a scan.
TEST(DeviceFrame, TransferDecodeSeesOneDataRunOfOneChannel) {
  struct {
    const char* name;
    // The flags byte matters only through bit 0x10, the channel's low bit: 0x1F and 0x30 are both
    // channel 1, 0xCF and 0x00 both channel 0. A non-zero status byte anywhere rules the run out.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> statusAndFlags;
    bool oneDataRun;
    std::uint32_t channel;
  } const cases[] = {
      {"one data frame, channel 1", {{0, 0x18}}, true, 1},
      {"channel fields 0 and 2", {{0, 0x08}, {0, 0x28}}, true, 0},
      {"channel fields 1 and 3", {{0, 0x1F}, {0, 0x30}}, true, 1},
      {"flags bits other than the channel differ", {{0, 0xCF}, {0, 0x00}}, true, 0},
      {"two channels", {{0, 0x00}, {0, 0x10}}, false, 0},
      {"the last frame on the other channel", {{0, 0x10}, {0, 0x10}, {0, 0x00}}, false, 0},
      {"a status frame last", {{0, 0x00}, {0, 0x00}, {0x01, 0x00}}, false, 0},
      {"status frames only", {{kStatusWarning, 0x00}}, false, 0},
      {"no frame", {}, false, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> transfer;
    for (auto [status, flags] : c.statusAndFlags) {
      std::uint8_t frame[kDeviceFrameSize] = {};
      frame[4] = status;
      frame[6] = flags;
      transfer.insert(transfer.end(), frame, frame + kDeviceFrameSize);
    }
    const auto n = static_cast<std::uint32_t>(c.statusAndFlags.size());
    std::vector<CanFrame> records(n);
    // For the case without frames both vectors are empty and their pointers may be null, so a
    // count of 0 must not touch either.
    const DecodedTransfer seen = DecodeDeviceFrames(transfer.data(), n, records.data());
    EXPECT_EQ(seen.oneDataRun, c.oneDataRun) << c.name;
    // The channel means something only for a single run, so it is not checked otherwise.
    if (c.oneDataRun) {
      EXPECT_EQ(seen.channel, c.channel) << c.name;
    }
  }
}

TEST(DeviceFrame, StatusFramesUpdateTheErrorRecord) {
  constexpr std::uint32_t kOverrun = KORLIN_ERR_OVERRUN, kWarning = KORLIN_ERR_WARNING,
                          kPassive = KORLIN_ERR_PASSIVE, kLost = KORLIN_ERR_ARBITRATION_LOST,
                          kBus = KORLIN_ERR_BUS, kFailed = KORLIN_ERR_COMMAND_FAILED;
  struct {
    const char* name;
    std::uint8_t status, flags, id[3];
    std::uint32_t code;
    // The detail values are what the record must hold afterwards; 9 marks one that must stay as it
    // was. The details come from the decoded id, whose low bits the decoder has shifted out, 5 for
    // standard and 3 for extended. So 0xFF comes back as 0xE0 or 0xF8, and 0x1F as 0x00 or 0x18.
    std::uint8_t detailBytes[3], detailByte;
  } const cases[] = {
      // clang-format off
      {"overrun", kStatusOverrun, 0x00, {0, 0, 0}, kOverrun, {9, 9, 9}, 9},
      {"warning", kStatusWarning, 0x00, {0, 0, 0}, kWarning, {9, 9, 9}, 9},
      {"passive, standard", kStatusPassive, 0x00, {0xFF, 0x12, 0x34}, kPassive, {0xE0, 0x12, 0x34}, 9},
      {"passive, extended", kStatusPassive, 0x80, {0xFF, 0x12, 0x34}, kPassive, {0xF8, 0x12, 0x34}, 9},
      {"arbitration lost, standard", kStatusArbitrationLost, 0x00, {0x1F, 0, 0}, kLost, {9, 9, 9}, 0x00},
      {"arbitration lost, extended", kStatusArbitrationLost, 0x80, {0x1F, 0, 0}, kLost, {9, 9, 9}, 0x18},
      {"bus error", kStatusBusError, 0x00, {0, 0, 0}, kBus, {9, 9, 9}, 9},
      {"adapter overrun", kStatusOverrunToo, 0x00, {0, 0, 0}, kOverrun, {9, 9, 9}, 9},
      {"unknown E6 changes nothing", 0xE6, 0x00, {1, 2, 3}, kFailed, {9, 9, 9}, 9},
      {"unknown 80 changes nothing", 0x80, 0x00, {1, 2, 3}, kFailed, {9, 9, 9}, 9},
      // clang-format on
  };
  for (const auto& c : cases) {
    std::uint8_t bytes[kDeviceFrameSize] = {};
    bytes[4] = c.status;
    bytes[6] = c.flags;
    bytes[7] = c.id[0];
    bytes[8] = c.id[1];
    bytes[9] = c.id[2];
    std::uint32_t channel;
    // Starting from a failure with every detail at 9 shows both that a known status replaces the
    // code and that an unknown one leaves it.
    ErrorInfo record{kFailed, {9, 9, 9}, 9};  // a command failure recorded earlier
    ApplyStatusFrame(record, DecodeDeviceFrame(bytes, &channel));
    EXPECT_EQ(record.code, c.code) << c.name;
    EXPECT_EQ(Hex(record.detailBytes, 3), Hex(c.detailBytes, 3)) << c.name;
    EXPECT_EQ(record.detailByte, c.detailByte) << c.name;
  }
}

}  // namespace
}  // namespace korlin
