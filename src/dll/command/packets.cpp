// SPDX-License-Identifier: MIT

#include "dll/command/packets.h"

#include <cstring>
#include <initializer_list>

namespace korlin {
namespace {

CommandPacket Make(CommandCode code, std::initializer_list<std::uint8_t> payload) {
  CommandPacket packet{};
  packet.bytes[0] = kCommandMarker;
  packet.bytes[1] = code;
  // Counts the payload plus one: a register read with 2 payload bytes has 3 here and a total
  // length of 6.
  packet.bytes[2] = static_cast<std::uint8_t>(1 + payload.size());
  packet.bytes[3] = 0;
  std::uint32_t i = 4;
  for (std::uint8_t b : payload) packet.bytes[i++] = b;
  packet.length = i;
  return packet;
}

// Ends the packet with the byte that makes all its bytes sum to 0 mod 256.
void AppendChecksum(CommandPacket& packet) {
  std::uint8_t sum = 0;
  for (std::uint32_t i = 0; i < packet.length; ++i)
    sum = static_cast<std::uint8_t>(sum + packet.bytes[i]);
  packet.bytes[packet.length++] = static_cast<std::uint8_t>(-sum);
}

std::uint8_t Byte(std::uint32_t value, int index) {
  return static_cast<std::uint8_t>(value >> (8 * index));
}

}  // namespace

CommandPacket MakeQuery(CommandCode code) { return Make(code, {}); }

CommandPacket MakeChannelCommand(CommandCode code, std::uint32_t channel) {
  CommandPacket packet = Make(code, {ChannelByte(channel)});
  // The adapter expects 0x12 in the reset's length byte.
  if (code == kResetChannel) packet.bytes[2] = 0x12;
  return packet;
}

CommandPacket MakeBitTiming(std::uint32_t channel, const ChannelConfig& config) {
  // Bit 7: listen-only (bit 0 of the work mode); bits 4-6: the channel.
  const auto mode = static_cast<std::uint8_t>((config.workMode * 8u + channel) * 16u);
  // Listen-only on channel 2 gives (8 + 2) * 16 = 0xA0; higher bits of workMode drop out in the
  // cast.
  return Make(kSetBitTiming, {mode, config.btr0, config.btr1});
}

CommandPacket MakeAcceptanceFilter(std::uint32_t channel, const ChannelConfig& config) {
  // Bits 6-7: the filter mode; bits 4-5: the channel. Code and mask go most
  // significant byte first.
  const auto mode = static_cast<std::uint8_t>((config.filterMode * 4u + channel) * 16u);
  const std::uint32_t code = config.acceptCode;
  const std::uint32_t mask = config.acceptMask;
  return Make(kSetAcceptanceFilter,
              {mode, Byte(code, 3), Byte(code, 2), Byte(code, 1), Byte(code, 0), Byte(mask, 3),
               Byte(mask, 2), Byte(mask, 1), Byte(mask, 0)});
}

CommandPacket MakeReadRegister(std::uint32_t channel, std::uint8_t reg) {
  return Make(kReadRegister, {ChannelByte(channel), reg});
}

CommandPacket MakeWriteRegister(std::uint32_t channel, std::uint8_t reg, std::uint8_t value) {
  return Make(kWriteRegister, {ChannelByte(channel), reg, value});
}

CommandPacket MakeReadMemory(std::uint32_t address, std::uint32_t n) {
  CommandPacket packet =
      Make(kReadMemory, {Byte(address, 0), Byte(address, 1), static_cast<std::uint8_t>(n)});
  // Must come last, as the sum covers the length byte too.
  AppendChecksum(packet);
  return packet;
}

CommandPacket MakeWriteMemory(std::uint32_t address, std::uint32_t n, const std::uint8_t* data) {
  CommandPacket packet =
      Make(kWriteMemory, {Byte(address, 0), Byte(address, 1), static_cast<std::uint8_t>(n)});
  std::memcpy(packet.bytes + packet.length, data, n);
  packet.length += n;
  // Make counted only the 3 address and size bytes, so the length is set again before the
  // checksum, which it leaves out. With n = 8 it is 12, and the whole packet has 16 bytes.
  packet.bytes[2] = static_cast<std::uint8_t>(n + 4);
  AppendChecksum(packet);
  return packet;
}

}  // namespace korlin
