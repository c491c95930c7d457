// SPDX-License-Identifier: MIT
// VCI_GetReference and VCI_SetReference: controller registers, bus
// statistics, blocks of adapter memory and status frames.
#include <algorithm>
#include <cstring>

#include "dll/command/board_status.h"
#include "dll/command/mailbox.h"

namespace korlin {
namespace {

// Both exported calls check the slot and channel, let types that need no buffer succeed, refuse a
// null buffer, and only then act on the reference type. Register and memory requests become
// command exchanges with the adapter, while a status frame comes from the channel's queue, which
// the receiver fills. A memory block moves as a series of separate exchanges, so a failure part
// way leaves the earlier chunks transferred.
struct MemoryBlock {
  std::uint32_t startAddress;
  std::uint32_t blockLength;
};

// Both fields are 16-bit little-endian, so a block is at most 65535 bytes: 10 00 20 00 (hex) gives
// start 16 and length 32.
MemoryBlock ReadHeader(const std::uint8_t* buffer) {
  return {ReadU16(buffer), ReadU16(buffer + 2)};
}

bool ReadMemoryChunk(DeviceSlot& slot, std::uint32_t channel, std::uint32_t address,
                     std::uint32_t n, std::uint8_t* destination) {
  std::uint8_t reply[kReplySize];
  if (!LockedExchange(slot, MakeReadMemory(address, n), kMemoryReadReply, reply, channel)) {
    return false;
  }
  if ((reply[2] & kReplySuccess) == 0) {
    RecordCommandFailed(slot, channel);
    return false;
  }
  std::memcpy(destination, reply + 4, n);
  return true;
}

// Writes n (1 to 8) bytes as one packet, or as two when they would cross a
// 16-byte boundary of the adapter's address space.
bool WriteMemoryChunk(DeviceSlot& slot, std::uint32_t channel, std::uint32_t address,
                      std::uint32_t n, const std::uint8_t* source) {
  const std::uint32_t r = address % 16;
  if (r != 0 && 16 - r < n) {
    if (!WriteMemoryChunk(slot, channel, address, 16 - r, source)) return false;
    source += 16 - r;
    n -= 16 - r;
    address += 16 - r;
  }
  std::uint8_t reply[kReplySize];
  if (!LockedExchange(slot, MakeWriteMemory(address, n, source), kMemoryWriteReply, reply,
                      channel)) {
    return false;
  }
  if ((reply[2] & kReplySuccess) == 0) {
    RecordCommandFailed(slot, channel);
    return false;
  }
  return true;
}

// Moves a block chunk by chunk, stopping at the first chunk that fails.
template <typename Chunk>
bool TransferBlock(MemoryBlock block, Chunk chunk) {
  // A length of 0 succeeds without any exchange; a length of 20 goes as chunks of 8, 8 and 4.
  for (std::uint32_t offset = 0; offset < block.blockLength;) {
    const std::uint32_t n = std::min(block.blockLength - offset, kMaxMemoryChunk);
    if (!chunk(block.startAddress + offset, n, offset)) return false;
    offset += n;
  }
  return true;
}

// The types that read or write the caller's buffer; every other type does
// nothing and succeeds, with or without a buffer.
bool TouchesBuffer(std::uint32_t type, bool set) {
  switch (type) {
    case KORLIN_REF_REGISTER:
    case KORLIN_REF_MEMORY:
      return true;
    // These can only be read; setting one returns 1 and changes nothing.
    case KORLIN_REF_BUS_STATISTICS:
    case KORLIN_REF_STATUS_FRAME:
      return !set;
    default:
      return false;
  }
}

bool TakeStatusFrame(DeviceSlot& slot, std::uint32_t channel, std::uint8_t* buffer) {
  ChannelReceive& received = slot.channel[channel];
  platform::LockGuard guard(received.receiveLock);
  FrameQueue& queue = received.statusQueue;
  if (queue.Count() == 0) return false;
  const CanFrame frame = queue.CopyOldest();
  std::memcpy(buffer, &frame, sizeof frame);
  queue.RemoveOldest();
  return true;
}

}  // namespace
}  // namespace korlin

using namespace korlin;

extern "C" KORLIN_API uint32_t KORLIN_CALL VCI_GetReference(uint32_t, uint32_t deviceIndex,
                                                            uint32_t canIndex,
                                                            uint32_t referenceType, void* data) {
  DeviceSlot* slot = SlotFor(deviceIndex);
  if (slot == nullptr || canIndex >= kChannelCount) return 0;
  if (!TouchesBuffer(referenceType, /*set=*/false)) return 1;
  if (data == nullptr) return 0;
  auto* buffer = static_cast<std::uint8_t*>(data);
  switch (referenceType) {
    case KORLIN_REF_REGISTER:
      // Byte 0 carries the register number in and the value out, so a caller must set it again
      // before repeating the read.
      return ReadRegister(*slot, canIndex, buffer[0], &buffer[0]) ? 1 : 0;
    case KORLIN_REF_BUS_STATISTICS: {
      std::uint8_t value;
      std::uint32_t load;
      // Reading into locals first leaves the caller's buffer untouched when the exchange fails.
      if (!ReadBusLoad(*slot, canIndex, &value, &load)) return 0;
      buffer[0] = value;
      buffer[1] = static_cast<std::uint8_t>(load);
      return 1;
    }
    case KORLIN_REF_MEMORY: {
      // The header is read in full before the data overwrite it from byte 0.
      const MemoryBlock block = ReadHeader(buffer);
      // The data replace the header, so the buffer needs room for the larger of 4 and blockLength
      // bytes, and a retry after a failure needs the header written again.
      return TransferBlock(block,
                           [&](std::uint32_t address, std::uint32_t n, std::uint32_t offset) {
                             return ReadMemoryChunk(*slot, canIndex, address, n, buffer + offset);
                           })
                 ? 1
                 : 0;
    }
    case KORLIN_REF_STATUS_FRAME:
      return TakeStatusFrame(*slot, canIndex, buffer) ? 1 : 0;
    default:
      return 1;
  }
}

extern "C" KORLIN_API uint32_t KORLIN_CALL VCI_SetReference(uint32_t, uint32_t deviceIndex,
                                                            uint32_t canIndex,
                                                            uint32_t referenceType,
                                                            const void* data) {
  DeviceSlot* slot = SlotFor(deviceIndex);
  if (slot == nullptr || canIndex >= kChannelCount) return 0;
  if (!TouchesBuffer(referenceType, /*set=*/true)) return 1;
  if (data == nullptr) return 0;
  const auto* buffer = static_cast<const std::uint8_t*>(data);
  switch (referenceType) {
    case KORLIN_REF_REGISTER:
      return LockedExchange(*slot, MakeWriteRegister(canIndex, buffer[0], buffer[1]),
                            kRegisterWriteReply, nullptr, canIndex);
    case KORLIN_REF_MEMORY: {
      const MemoryBlock block = ReadHeader(buffer);
      return TransferBlock(block,
                           [&](std::uint32_t address, std::uint32_t n, std::uint32_t offset) {
                             return WriteMemoryChunk(*slot, canIndex, address, n,
                                                     buffer + 4 + offset);
                           })
                 ? 1
                 : 0;
    }
    default:
      return 1;
  }
}
