// SPDX-License-Identifier: MIT
// VCI_InitCAN, VCI_StartCAN, VCI_ResetCAN: configure, start and reset one
// channel, keeping PowerState current for the restore after a resume.
#include <cstring>

#include "dll/base/device_table.h"
#include "dll/command/mailbox.h"

namespace korlin {
namespace {

// The channels these commands address: 0 to 3 are sent and kept in
// PowerState; failures are recorded for 0 and 1 only.
bool ValidChannel(std::uint32_t channel) { return channel < kPowerChannels; }

// Sends the two packets of a configuration; only a failed write or a missing
// filter reply fails it.
bool SendConfiguration(DeviceSlot& slot, std::uint32_t channel, const ChannelConfig& config) {
  platform::LockGuard guard(slot.commandLock);
  // A missing answer to the timing costs the wait but does not fail the call;
  // the filter's own answer is the one that counts.
  if (ExchangeCommandFor(slot, MakeBitTiming(channel, config), kFilterReply, nullptr) ==
      Exchange::kNotWritten) {
    return false;
  }
  return ExchangeCommand(slot, MakeAcceptanceFilter(channel, config), kFilterReply, nullptr);
}

// Start and reset: one exchange each, then the started flag of the channel.
std::uint32_t SwitchChannel(std::uint32_t deviceIndex, std::uint32_t channel, CommandCode code,
                            ReplyEvent reply) {
  DeviceSlot* slot = SlotFor(deviceIndex);
  if (slot == nullptr || !ValidChannel(channel)) return 0;
  if (!LockedExchange(*slot, MakeChannelCommand(code, channel), reply, nullptr, channel)) {
    return 0;
  }
  // While a suspend is handled, a reset leaves the flag for the resume.
  if (code == kStartChannel) {
    Power().channelStarted[deviceIndex][channel].store(1);
  } else if (Power().suspending.load() == 0) {
    Power().channelStarted[deviceIndex][channel].store(0);
  }
  return 1;
}

}  // namespace
}  // namespace korlin

using namespace korlin;

extern "C" KORLIN_API uint32_t KORLIN_CALL VCI_InitCAN(uint32_t deviceType, uint32_t deviceIndex,
                                                       uint32_t canIndex,
                                                       const ChannelConfig* config) {
  DeviceSlot* slot = SlotFor(deviceIndex);
  if (slot == nullptr || !ValidChannel(canIndex) || config == nullptr) return 0;
  const ChannelConfig copy = *config;
  if (!SendConfiguration(*slot, canIndex, copy)) {
    RecordCommandFailed(*slot, canIndex);
    return 0;
  }
  {
    platform::LockGuard guard(Power().configLock);
    Power().savedConfig[deviceIndex][canIndex] = copy;
  }
  // Refreshes the board information the transmit path reads, under
  // commandLock; its result does not change ours.
  VCI_ReadBoardInfo(deviceType, deviceIndex, &slot->boardInfo);
  return 1;
}

extern "C" KORLIN_API uint32_t KORLIN_CALL VCI_StartCAN(uint32_t, uint32_t deviceIndex,
                                                        uint32_t canIndex) {
  return SwitchChannel(deviceIndex, canIndex, kStartChannel, kStartReply);
}

extern "C" KORLIN_API uint32_t KORLIN_CALL VCI_ResetCAN(uint32_t, uint32_t deviceIndex,
                                                        uint32_t canIndex) {
  return SwitchChannel(deviceIndex, canIndex, kResetChannel, kResetReply);
}
