// SPDX-License-Identifier: MIT
// Words for what the library reports: board information, controller status,
// error records and status frames. Pure text; no library calls.
#ifndef KORLIN_TOOLS_REPORT_H_
#define KORLIN_TOOLS_REPORT_H_

#include <cstdint>
#include <string>

#include "korlin.h"

namespace korlin::tools {

// 0x0102 -> "1.02".
// One byte as two upper-case hex digits.
std::string Hex2(std::uint8_t byte);

std::string VersionText(std::uint16_t version);

// A zero-terminated text field of at most `size` bytes, cut at its 0 byte
// or at `size`; bytes outside printable ASCII become '?'.
std::string FieldText(const char* field, std::size_t size);

// "name  value" lines, one per field of the board information.
std::string BoardInfoText(const BoardInfo& info, const std::string& indent);

// The SJA1000 state the registers show: "bus off", "error passive",
// "error warning" or "error active".
std::string ControllerStateText(const ChannelStatus& status);
// The mode register: "reset", "listen only" or "operating".
std::string ModeText(std::uint8_t mode);

// An error record: "none", or the code in words with its detail bytes.
std::string ErrorText(const ErrorInfo& error);

// The name of a status frame's code ("error passive"), or "status".
std::string StatusCodeName(std::uint8_t statusCode);
// A status frame as VCI_GetReference type 30 hands it out:
// "E3 error passive, stamp 1234, data D9.00.80, byte D9".
std::string StatusFrameText(const CanFrame& frame);
// What a status frame tells, in words: "error passive: 128 transmit errors,
// 0 receive errors", "arbitration lost at bit 5".
std::string StatusFrameWords(const CanFrame& frame);

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_REPORT_H_
