// SPDX-License-Identifier: MIT
// The parsers of reply bytes: the board-information text rule and the
// bus-load arithmetic, over arbitrary 16-byte replies.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dll/command/board_status.h"
#include "dll/command/packets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t reply[korlin::kReplySize] = {};
  std::memcpy(reply, data, size < sizeof reply ? size : sizeof reply);
  BoardInfo info{};
  korlin::CopyReplyText(reply, info.serialNumber, sizeof info.serialNumber);
  korlin::CopyReplyText(reply, info.hardwareType, sizeof info.hardwareType);
  if (std::strlen(info.serialNumber) >= sizeof info.serialNumber) __builtin_trap();
  const std::uint32_t load =
      korlin::BusLoadPercent(korlin::ReadU32(reply + 5), korlin::ReadU32(reply + 9));
  if (load > 100) __builtin_trap();
  return 0;
}
