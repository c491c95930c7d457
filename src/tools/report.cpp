// SPDX-License-Identifier: MIT

#include "tools/report.h"

#include <cstdio>

namespace korlin::tools {

// Turns raw codes, registers and counters into short English texts, keeping no state between
// calls. Hex2 supplies the hex digits for error details and status frames, while VersionText and
// FieldText feed the board table. Status frames have two forms: StatusFrameText shows the raw
// bytes, and StatusFrameWords interprets them by status code. Both use StatusCodeName, the latter
// only for codes it has no wording for. Unknown codes get a generic text instead of failing.
std::string Hex2(std::uint8_t byte) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", byte);
  return text;
}

namespace {

// SJA1000 status register bits.
constexpr std::uint8_t kBusOff = 0x80;
constexpr std::uint8_t kErrorStatus = 0x40;
// Mode register bits.
constexpr std::uint8_t kResetMode = 0x01;
constexpr std::uint8_t kListenOnly = 0x02;

}  // namespace

// Both halves are printed in hex, not decimal: 0x120A gives "12.0A". The high byte gets no leading
// zero.
std::string VersionText(std::uint16_t version) {
  char text[16];
  std::snprintf(text, sizeof text, "%X.%02X", version >> 8, version & 0xFF);
  return text;
}

// The size is tested before the byte is read, so a field filled to its last byte with no 0 is not
// read past its end.
std::string FieldText(const char* field, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size && field[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(field[i]);
    text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return text;
}

std::string BoardInfoText(const BoardInfo& info, const std::string& indent) {
  const std::string rows[][2] = {
      {"hardware type", FieldText(info.hardwareType, sizeof info.hardwareType)},
      {"serial number", FieldText(info.serialNumber, sizeof info.serialNumber)},
      {"channels", std::to_string(info.channelCount)},
      {"hardware version", VersionText(info.hardwareVersion)},
      {"firmware version", VersionText(info.firmwareVersion)},
      {"driver version", VersionText(info.driverVersion)},
      {"interface version", VersionText(info.interfaceVersion)},
  };
  std::string out;
  for (const auto& row : rows) {
    // Values start 19 characters after the indent. The longest label, "interface version", has 17,
    // so two spaces remain; a label over 19 would make the unsigned padding count wrap.
    out += indent + row[0] + std::string(19 - row[0].size(), ' ') + row[1] + "\n";
  }
  return out;
}

// The worst state is tested first, since several conditions can hold at once: a transmit counter
// of 130 with kErrorStatus set is "error passive", not "error warning". The passive state is
// derived from the counters, at the CAN limit of 128.
std::string ControllerStateText(const ChannelStatus& status) {
  if (status.status & kBusOff) return "bus off";
  if (status.rxErrorCounter >= 128 || status.txErrorCounter >= 128) return "error passive";
  if (status.status & kErrorStatus) return "error warning";
  return "error active";
}

// Reset wins over listen only, so a mode of 0x03 reads "reset".
std::string ModeText(std::uint8_t mode) {
  if (mode & kResetMode) return "reset";
  if (mode & kListenOnly) return "listen only";
  return "operating";
}

std::string ErrorText(const ErrorInfo& error) {
  const std::string details = Hex2(error.detailBytes[0]) + "." + Hex2(error.detailBytes[1]) + "." +
                              Hex2(error.detailBytes[2]);
  // The code is compared as a whole, not bit by bit. A value that matches no case is shown in hex,
  // 0x2A as "code 0x002A".
  switch (error.code) {
    case 0:
      return "none";
    case KORLIN_ERR_OVERRUN:
      return "overrun";
    case KORLIN_ERR_WARNING:
      return "error warning";
    case KORLIN_ERR_PASSIVE:
      return "error passive (details " + details + ")";
    case KORLIN_ERR_ARBITRATION_LOST:
      return "arbitration lost (detail " + Hex2(error.detailByte) + ")";
    case KORLIN_ERR_BUS:
      return "bus error";
    case KORLIN_ERR_COMMAND_FAILED:
      return "command failed (the adapter did not answer in time)";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "code 0x%04X", static_cast<unsigned>(error.code));
      return text;
    }
  }
}

std::string StatusCodeName(std::uint8_t statusCode) {
  switch (statusCode) {
    case KORLIN_STATUS_RX_OVERRUN:
      return "receive overrun";
    case KORLIN_STATUS_ERROR_WARNING:
      return "error warning";
    case KORLIN_STATUS_ERROR_PASSIVE:
      return "error passive";
    case KORLIN_STATUS_ARBITRATION_LOST:
      return "arbitration lost";
    case KORLIN_STATUS_BUS_ERROR:
      return "bus error";
    case KORLIN_STATUS_ADAPTER_OVERRUN:
      return "frames lost in the adapter";
    default:
      return "status";
  }
}

std::string StatusFrameText(const CanFrame& frame) {
  std::string data;
  // The clamp keeps the loop inside the eight data bytes when the frame claims more. A length of 0
  // leaves the text empty, shown as "-".
  const unsigned length = frame.length > 8 ? 8u : frame.length;
  for (unsigned i = 0; i < length; ++i) {
    if (i != 0) data += '.';
    data += Hex2(frame.data[i]);
  }
  return Hex2(frame.statusCode) + " " + StatusCodeName(frame.statusCode) + ", stamp " +
         std::to_string(frame.timestamp) + ", data " + (data.empty() ? "-" : data) + ", byte " +
         Hex2(frame.statusData);
}

std::string StatusFrameWords(const CanFrame& frame) {
  // Bytes past the frame's length stay 0, so a short frame yields zero counters and not leftover
  // data.
  std::uint8_t d[8] = {};
  for (unsigned i = 0; i < frame.length && i < 8; ++i) d[i] = frame.data[i];
  // The counters' places: error warning rx, tx, status; error passive and
  // bus error: error code capture, rx, tx.
  const auto counters = [](unsigned rx, unsigned tx) {
    // Takes the receive counter first but prints the transmit counter first. Error passive data
    // D9.00.80 passes 0 and 128, giving "128 transmit errors, 0 receive errors".
    return std::to_string(tx) + " transmit errors, " + std::to_string(rx) + " receive errors";
  };
  switch (frame.statusCode) {
    case KORLIN_STATUS_ERROR_WARNING:
      return "error warning: " + counters(d[0], d[1]);
    case KORLIN_STATUS_ERROR_PASSIVE:
      return "error passive: " + counters(d[1], d[2]);
    case KORLIN_STATUS_BUS_ERROR:
      return "a bus error: " + counters(d[1], d[2]);
    case KORLIN_STATUS_ARBITRATION_LOST:
      // Only the low five bits hold the position: 0xC5 gives bit 5.
      return "arbitration lost at bit " + std::to_string(d[0] & 0x1F);
    case KORLIN_STATUS_RX_OVERRUN:
      return "the controller's receive buffer overran";
    default:
      return StatusCodeName(frame.statusCode);
  }
}

}  // namespace korlin::tools
