// SPDX-License-Identifier: MIT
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

#include <string>

#include "korlin.h"
#include "tools/socketcan.h"

namespace korlin::tools {

// From a status frame as VCI_GetReference type 30 hands it out: an error
// frame of eight bytes.
SocketCanFrame ErrorFrameOf(const CanFrame& statusFrame);

// What an error frame says, as candump -e says it: its classes with their
// details ("controller-problem{rx-error-warning}"), then the error counters
// ("error-counter-tx-rx{{0}{96}}"), `separator` between them.
std::string ErrorFrameWords(const SocketCanFrame& frame, const std::string& separator);

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_ERROR_FRAME_H_
