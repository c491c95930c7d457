// SPDX-License-Identifier: MIT
// Command packets to the adapter and the replies it sends back.
//
// A command packet is: marker 0x12, command code, length byte (1 + payload
// length), 0, payload. Every reply and acknowledgement is 16 bytes.
#ifndef KORLIN_COMMAND_PACKETS_H_
#define KORLIN_COMMAND_PACKETS_H_

#include <cstdint>

#include "dll/base/little_endian.h"
#include "korlin.h"

namespace korlin {

constexpr std::uint8_t kCommandMarker = 0x12;
constexpr std::uint8_t kAckMarker = 0x13;
constexpr std::uint8_t kReplySuccess = 0x80;  // bit 7 of the status byte

// Command codes.
enum CommandCode : std::uint8_t {
  kReadHardwareVersion = 1,
  kSetBitTiming = 3,
  kSetAcceptanceFilter = 4,
  kReadBusStatistics = 6,
  kReadMemory = 7,
  kWriteMemory = 8,
  kWriteRegister = 12,
  kReadRegister = 13,
  kStartChannel = 14,
  kResetChannel = 15,
  kReadFirmwareVersion = 18,
  kReadChannelCount = 19,
  kReadSerialNumber = 20,
  kReadHardwareType = 21,
  // Never sent by this library; a successful reply to it is filed all the
  // same (kUnsentCommandReply), and nobody waits for it.
  kUnsentCommand = 17,
};

// The CAN controller's registers that VCI_ReadCANStatus reads (SJA1000
// PeliCAN numbering).
enum ControllerRegister : std::uint8_t {
  kModeRegister = 0,
  kStatusRegister = 2,
  kArbitrationLostRegister = 11,
  kErrorCodeRegister = 12,
  kErrorWarningLimitRegister = 13,
  kRxErrorCounterRegister = 14,
  kTxErrorCounterRegister = 15,
};

// The low four bits of a reply's status byte: 1 + its meaningful data bytes.
constexpr std::uint8_t kReplyLengthMask = 0x0F;

// Reply events of the mailbox, by kind of reply.
enum ReplyEvent : std::uint32_t {
  kFilterReply = 0,  // codes 3 and 4
  kStartReply = 1,
  kResetReply = 2,
  kAckChannel0 = 3,  // 3 + channel
  kAckChannel1 = 4,
  kRegisterReply = 5,
  kBoardReply = 6,  // codes 1, 18, 19, 20, 21
  kStatisticsReply = 7,
  kRegisterWriteReply = 8,
  kUnsentCommandReply = 9,
  kMemoryReadReply = 10,
  kMemoryWriteReply = 11,
};

// The acknowledgement event of channel 0 or 1.
constexpr ReplyEvent AckReplyFor(std::uint32_t channel) {
  return static_cast<ReplyEvent>(kAckChannel0 + channel);
}

constexpr std::uint32_t kMaxMemoryChunk = 8;

struct CommandPacket {
  std::uint8_t bytes[16];
  std::uint32_t length;
};

// The channel byte: the channel index in the upper four bits, cut to 8 bits.
constexpr std::uint8_t ChannelByte(std::uint32_t channel) {
  return static_cast<std::uint8_t>(channel << 4);
}

CommandPacket MakeQuery(CommandCode code);  // codes 1, 18, 19, 20, 21
CommandPacket MakeChannelCommand(CommandCode code, std::uint32_t channel);  // 6, 14, 15
CommandPacket MakeBitTiming(std::uint32_t channel, const ChannelConfig& config);
CommandPacket MakeAcceptanceFilter(std::uint32_t channel, const ChannelConfig& config);
CommandPacket MakeReadRegister(std::uint32_t channel, std::uint8_t reg);
CommandPacket MakeWriteRegister(std::uint32_t channel, std::uint8_t reg, std::uint8_t value);
// n is 1 to 8; the address is cut to 16 bits.
CommandPacket MakeReadMemory(std::uint32_t address, std::uint32_t n);
CommandPacket MakeWriteMemory(std::uint32_t address, std::uint32_t n, const std::uint8_t* data);

}  // namespace korlin

#endif  // KORLIN_COMMAND_PACKETS_H_
