// SPDX-License-Identifier: MIT
// The control commands of a running simulator, one text line each, as the
// daemon's control socket and `korlin-sim ctl` take them. ADAPTER is a name
// (sim00) or a number in order of creation; numbers take 0x for hex.
//
//   list
//   reply ADAPTER CODE drop|spoil|none [TIMES]     reply ADAPTER CODE delay MS [TIMES]
//   ack ADAPTER drop|none [TIMES]                   ack ADAPTER shorten N [TIMES]
//   ack ADAPTER delay MS [TIMES]
//   stall ADAPTER commands|frames on|off
//   partial ADAPTER BYTES          (a trailing partial frame on every frame-in transfer)
//   short ADAPTER                  (one 1-byte message on the response pipe)
//   status ADAPTER CHANNEL CODE [CAPTURE]
//   counters ADAPTER CHANNEL RX TX
//   busoff ADAPTER CHANNEL         (as after transmit errors past 255; a start recovers it)
//   frame ADAPTER CHANNEL ID#DATA  (received from the bus; 8 hex digits: extended; #R: remote)
//   firmware ADAPTER VERSION
//   clear ADAPTER                  (every fault off)
//   unplug ADAPTER | replug ADAPTER
//   join BUS ADAPTER CHANNEL | leave ADAPTER CHANNEL | pacing BUS on|off
#ifndef KORLIN_SIM_POSIX_CONTROL_H_
#define KORLIN_SIM_POSIX_CONTROL_H_

#include <string>

#include "sim/simulator.h"

namespace korlin::sim {

// "ok" and what was asked for, or "error: " and why.
std::string ExecuteControl(Simulator& sim, const std::string& line);

// Parses "123#11223344", "1FFFFFFF#", "7FF#R" (candump's form).
bool ParseFrameText(const std::string& text, BusFrame* frame);

}  // namespace korlin::sim

#endif  // KORLIN_SIM_POSIX_CONTROL_H_
