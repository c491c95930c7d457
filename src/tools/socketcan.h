// SPDX-License-Identifier: MIT
// Frames as Linux's SocketCAN hands them out (struct can_frame): the form
// candump prints, candump's filters compare and a capture carries. The
// identifier and its flags share one 32-bit word (<linux/can.h>):
//
//   0x80000000 extended (29-bit) identifier   0x40000000 remote frame
//   0x20000000 error frame (the rest: the error classes of <linux/can/error.h>)
#ifndef KORLIN_TOOLS_SOCKETCAN_H_
#define KORLIN_TOOLS_SOCKETCAN_H_

#include <array>
#include <cstdint>

#include "korlin.h"

namespace korlin::tools {

inline constexpr std::uint32_t kExtendedFlag = 0x80000000;
inline constexpr std::uint32_t kRemoteFlag = 0x40000000;
inline constexpr std::uint32_t kErrorFlag = 0x20000000;
inline constexpr std::uint32_t kStandardIdMask = 0x7FF;
inline constexpr std::uint32_t kExtendedIdMask = 0x1FFFFFFF;  // also an error frame's classes

struct SocketCanFrame {
  std::uint32_t id = 0;     // identifier and flags
  std::uint8_t length = 0;  // 0 to 8
  std::array<std::uint8_t, 8> data{};

  bool IsError() const { return (id & kErrorFlag) != 0; }
  bool IsExtended() const { return (id & kExtendedFlag) != 0; }
  bool IsRemote() const { return (id & kRemoteFlag) != 0; }
};

// A data or remote frame of the library; a length over 8 counts as 8, the
// data of a remote frame as none.
SocketCanFrame SocketCanFrameOf(const CanFrame& frame);

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_SOCKETCAN_H_
