// The adapter's status frames as SocketCAN error frames, so that candump
// logs and pcap captures of korlinctl carry them as Linux's CAN drivers
// report errors: the error flag and an error class in the identifier
// (<linux/can/error.h>), the details in eight data bytes:
//
//   data[0] the bit where arbitration was lost   data[1] controller state
//   data[2] protocol error type                  data[3] protocol error location
//   data[6] transmit error counter               data[7] receive error counter
#ifndef KORLIN_TOOLS_ERROR_FRAME_H_
#define KORLIN_TOOLS_ERROR_FRAME_H_

#include <array>
#include <cstdint>
#include <string>

#include "korlin.h"

namespace korlin::tools {

inline constexpr std::uint32_t kErrorFlag = 0x20000000;

struct ErrorFrame {
  std::uint32_t id = kErrorFlag;  // the error flag and the class bits
  std::array<std::uint8_t, 8> data{};
};

// From a status frame as VCI_GetReference type 30 hands it out.
ErrorFrame ErrorFrameOf(const CanFrame& statusFrame);

// "20000004#0004000000000000": candump -l's form of an error frame.
std::string ErrorFrameText(const ErrorFrame& frame);

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_ERROR_FRAME_H_
