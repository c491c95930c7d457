// SPDX-License-Identifier: MIT
// VCI_ReadBoardInfo, VCI_ReadCANStatus and VCI_ReadErrInfo.
#include "dll/command/board_status.h"

#include <algorithm>
#include <cstring>

#include "dll/command/mailbox.h"

namespace korlin {

std::uint32_t BusLoadPercent(std::uint32_t first, std::uint32_t second) {
  // Besides giving an idle bus a load of 0, this keeps the division defined: with first at least
  // 1, the sum cannot be 0. Counts of 30 and 90 give 3000 / 120 = 25.
  if (first == 0) return 0;
  const std::uint64_t sum = std::uint64_t{first} + second;
  return static_cast<std::uint32_t>(std::uint64_t{first} * 100 / sum);
}

void CopyReplyText(const std::uint8_t (&reply)[kReplySize], char* field, std::size_t size) {
  // Signed on purpose: a length of 0 gives -1, which the clamp turns into an empty text instead of
  // a huge count. A length of 9 means 8 characters, and 15 gives 14, cut to the 12 bytes that
  // follow the 4 header bytes of a reply. The size must be at least 1, since size - 1 leaves room
  // for the ending 0 byte.
  const int meaningful = (reply[2] & kReplyLengthMask) - 1;
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(std::clamp(meaningful, 0, 12)), size - 1);
  std::memcpy(field, reply + 4, n);
  field[n] = '\0';
}

bool ReadRegister(DeviceSlot& slot, std::uint32_t channel, std::uint8_t reg, std::uint8_t* value) {
  std::uint8_t reply[kReplySize];
  if (!LockedExchange(slot, MakeReadRegister(channel, reg), kRegisterReply, reply, channel)) {
    return false;
  }
  *value = reply[4];
  return true;
}

bool ReadBusLoad(DeviceSlot& slot, std::uint32_t channel, std::uint8_t* value,
                 std::uint32_t* load) {
  std::uint8_t reply[kReplySize];
  if (!LockedExchange(slot, MakeChannelCommand(kReadBusStatistics, channel), kStatisticsReply,
                      reply, channel)) {
    return false;
  }
  *value = reply[4];
  *load = BusLoadPercent(ReadU32(reply + 5), ReadU32(reply + 9));
  return true;
}

namespace {

// The five board queries under one hold of commandLock, each field stored as
// soon as its reply is in.
bool QueryBoard(DeviceSlot& slot, BoardInfo& info) {
  platform::LockGuard guard(slot.commandLock);
  std::uint8_t reply[kReplySize];
  const auto query = [&](CommandCode code) KORLIN_REQUIRES(slot.commandLock) {
    return ExchangeCommand(slot, MakeQuery(code), kBoardReply, reply);
  };
  if (!query(kReadHardwareVersion)) return false;
  info.hardwareVersion = ReadU16(reply + 4);
  if (!query(kReadFirmwareVersion)) return false;
  info.firmwareVersion = ReadU16(reply + 4);
  if (!query(kReadChannelCount)) return false;
  info.channelCount = reply[4];
  if (!query(kReadSerialNumber)) return false;
  CopyReplyText(reply, info.serialNumber, sizeof info.serialNumber);
  if (!query(kReadHardwareType)) return false;
  CopyReplyText(reply, info.hardwareType, sizeof info.hardwareType);
  info.driverVersion = 0x0100;
  info.interfaceVersion = 0x0101;
  info.interruptNumber = 0;
  return true;
}

}  // namespace
}  // namespace korlin

using namespace korlin;

extern "C" KORLIN_API uint32_t KORLIN_CALL VCI_ReadBoardInfo(uint32_t, uint32_t deviceIndex,
                                                             BoardInfo* info) {
  DeviceSlot* slot = SlotFor(deviceIndex);
  if (slot == nullptr || info == nullptr) return 0;
  if (!QueryBoard(*slot, *info)) {
    RecordCommandFailed(*slot, KORLIN_DEVICE_ERROR);
    return 0;
  }
  return 1;
}

extern "C" KORLIN_API uint32_t KORLIN_CALL VCI_ReadCANStatus(uint32_t, uint32_t deviceIndex,
                                                             uint32_t canIndex,
                                                             ChannelStatus* status) {
  DeviceSlot* slot = SlotFor(deviceIndex);
  if (slot == nullptr || canIndex >= kChannelCount || status == nullptr) return 0;
  // Each register byte starts out as the number of its register, which it
  // keeps when the register cannot be read.
  status->interruptFlags = 0;
  // The two arrays are paired by index, so their entries must stay in the same order.
  std::uint8_t* const registers[] = {&status->mode,           &status->arbitrationLost,
                                     &status->errorCode,      &status->errorWarningLimit,
                                     &status->rxErrorCounter, &status->txErrorCounter};
  const std::uint8_t numbers[] = {kModeRegister,           kArbitrationLostRegister,
                                  kErrorCodeRegister,      kErrorWarningLimitRegister,
                                  kRxErrorCounterRegister, kTxErrorCounterRegister};
  status->status = kStatusRegister;
  for (std::size_t i = 0; i < std::size(numbers); ++i) *registers[i] = numbers[i];
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    // The result is dropped because a failed read keeps the preset and has already been recorded.
    // Each unanswered register still costs a reply wait of up to 1000 ms.
    ReadRegister(*slot, canIndex, numbers[i], registers[i]);
  }
  std::uint8_t statisticsByte;
  std::uint32_t load;
  // Only this exchange decides the result of the call. When it fails, busLoad is not written and
  // the status byte keeps its register number.
  if (!ReadBusLoad(*slot, canIndex, &statisticsByte, &load)) return 0;
  ReadRegister(*slot, canIndex, kStatusRegister, &status->status);
  status->busLoad = load;
  return 1;
}

extern "C" KORLIN_API uint32_t KORLIN_CALL VCI_ReadErrInfo(uint32_t, uint32_t deviceIndex,
                                                           uint32_t canIndex, ErrorInfo* error) {
  DeviceSlot* slot = SlotFor(deviceIndex);
  if (slot == nullptr || error == nullptr) return 0;
  const bool known = UseErrorRecord(*slot, canIndex, [error](ErrorInfo& record) {
    *error = record;
    record.code = 0;
  });
  return known ? 1 : 0;
}
