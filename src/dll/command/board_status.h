// SPDX-License-Identifier: MIT
// The channel queries from which VCI_ReadCANStatus is built, also used by
// the reference functions.
#ifndef KORLIN_COMMAND_BOARD_STATUS_H_
#define KORLIN_COMMAND_BOARD_STATUS_H_

#include <cstdint>

#include "dll/base/device_table.h"

namespace korlin {

// Reads one controller register of the channel. On failure CommandFailed is
// in the channel's record already.
bool ReadRegister(DeviceSlot& slot, std::uint32_t channel, std::uint8_t reg, std::uint8_t* value);

// Reads the channel's bus statistics: byte 4 of the reply and the load in
// whole percent, first * 100 / (first + second).
bool ReadBusLoad(DeviceSlot& slot, std::uint32_t channel, std::uint8_t* value, std::uint32_t* load);

// The load of two statistics counts, computed so it cannot wrap: 0 when the
// first count is 0, otherwise at most 100.
std::uint32_t BusLoadPercent(std::uint32_t first, std::uint32_t second);

// Copies the meaningful bytes of a text reply into a field of `size` bytes
// and ends the text with a 0 byte: (byte 2 & 0x0F) - 1 bytes, cut to 0..12.
void CopyReplyText(const std::uint8_t (&reply)[kReplySize], char* field, std::size_t size);

}  // namespace korlin

#endif  // KORLIN_COMMAND_BOARD_STATUS_H_
