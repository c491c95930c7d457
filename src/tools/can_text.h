// SPDX-License-Identifier: MIT
// CAN frames as text, in the form of the Linux can-utils (candump -l, cansend)
// so that their log tools read what korlinctl writes:
//
//   (1700000000.123456) korlin0.1 123#DEADBEEF
//   (1700000000.123789) korlin0.1 1FFFFFFF#R2
#ifndef KORLIN_TOOLS_CAN_TEXT_H_
#define KORLIN_TOOLS_CAN_TEXT_H_

#include <cstdint>
#include <string>

#include "korlin.h"
#include "tools/socketcan.h"

namespace korlin::tools {

// "ID#DATA": standard identifiers with 3 hexadecimal digits, extended with
// 8; data in uppercase hexadecimal, as many bytes as the length says (at
// most 8); a remote frame "ID#R", followed by its length when not 0; an
// error frame its identifier with the error flag and its eight bytes
// ("20000004#0004000000000000").
// The identifier as candump prints it: 3 hexadecimal digits (standard), 8
// (extended; an error frame's with the error flag).
std::string IdentifierText(const SocketCanFrame& frame);
// With `dots`, the data bytes separated by dots ("123#11.22"), as cangen -v
// prints them.
std::string LogFrameText(const SocketCanFrame& frame, bool dots = false);
// The same of a frame of the library.
std::string FormatFrameText(const CanFrame& frame);

// Parses the same form as cansend takes it: 3 identifier digits make a
// standard frame (up to 7FF), 8 an extended one (up to 1FFFFFFF), any other
// count is refused; data bytes may be separated by dots. Throws UsageError
// naming `what`.
CanFrame ParseFrameText(const std::string& text, const std::string& what);

// 1 to 8 hexadecimal digits; false for anything else.
bool ParseHexIdentifier(const std::string& digits, std::uint32_t* id);

// "(seconds.microseconds) korlinD.C ID#DATA", no line end.
std::string FormatLogLine(std::int64_t microsecondsSinceEpoch, std::uint32_t device,
                          std::uint32_t channel, const CanFrame& frame);
// The same with the frame already as text (an error frame).
std::string FormatLogLine(std::int64_t microsecondsSinceEpoch, std::uint32_t device,
                          std::uint32_t channel, const std::string& frameText);

// The interface name of a channel in log lines: "korlin0.1".
std::string InterfaceName(std::uint32_t device, std::uint32_t channel);

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_CAN_TEXT_H_
