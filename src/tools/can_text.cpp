// SPDX-License-Identifier: MIT

#include "tools/can_text.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "tools/args.h"

namespace korlin::tools {
namespace {

// Converts CAN frames to and from the compact ID#DATA text and builds log lines around it. A
// CanFrame is first turned into a SocketCanFrame, so both kinds of frame share the writer
// LogFrameText, and FormatLogLine puts the time and the interface name in front. ParseFrameText
// goes the other way and tells standard from extended by the number of identifier digits, not by
// the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseHexIdentifier(const std::string& digits, std::uint32_t* id) {
  // Eight digits of four bits just fill the 32-bit value, so the shift below loses nothing. *id is
  // written on success only.
  if (digits.empty() || digits.size() > 8) return false;
  std::uint32_t value = 0;
  for (const char c : digits) {
    const int v = HexValue(c);
    if (v < 0) return false;
    value = value << 4 | static_cast<std::uint32_t>(v);
  }
  *id = value;
  return true;
}

std::string IdentifierText(const SocketCanFrame& frame) {
  char text[16];
  // Tested first, so that an error frame keeps its error flag in the printed number; the other
  // branches mask it off.
  if (frame.IsError()) {
    std::snprintf(text, sizeof text, "%08" PRIX32, frame.id & (kErrorFlag | kExtendedIdMask));
  } else if (frame.IsExtended()) {
    std::snprintf(text, sizeof text, "%08" PRIX32, frame.id & kExtendedIdMask);
  } else {
    std::snprintf(text, sizeof text, "%03" PRIX32, frame.id & kStandardIdMask);
  }
  return text;
}

std::string LogFrameText(const SocketCanFrame& frame, bool dots) {
  // The longest text is 8 identifier digits, '#', 16 data digits and 7 dots: 32 characters.
  char text[40];
  const std::string id = IdentifierText(frame);
  int n = std::snprintf(text, sizeof text, "%s#", id.c_str());
  // The size of text relies on this limit, and so does the single length digit of a remote frame.
  const unsigned length = frame.length > 8 ? 8u : frame.length;
  if (frame.IsRemote() && !frame.IsError()) {
    text[n++] = 'R';
    if (length != 0) text[n++] = static_cast<char>('0' + length);
  } else {
    static const char kDigits[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < length; ++i) {
      if (dots && i > 0) text[n++] = '.';
      text[n++] = kDigits[frame.data[i] >> 4];
      text[n++] = kDigits[frame.data[i] & 0x0F];
    }
  }
  return std::string(text, static_cast<std::size_t>(n));
}

std::string FormatFrameText(const CanFrame& frame) { return LogFrameText(SocketCanFrameOf(frame)); }

CanFrame ParseFrameText(const std::string& text, const std::string& what) {
  auto fail = [&](const std::string& why) -> CanFrame {
    throw UsageError(what + " '" + text + "': " + why);
  };
  const std::size_t hash = text.find('#');
  if (hash == std::string::npos) return fail("write ID#DATA, for example 123#DEADBEEF");
  // The position of '#' is the digit count: "123#" is standard, "00000123#" an extended frame with
  // the same number.
  if (hash != 3 && hash != 8)
    return fail("the identifier has 3 (standard) or 8 (extended) hex digits");

  CanFrame frame{};
  std::uint32_t id = 0;
  if (!ParseHexIdentifier(text.substr(0, hash), &id))
    return fail("the identifier is not hexadecimal");
  frame.isExtended = hash == 8 ? 1 : 0;
  if (!frame.isExtended && id > 0x7FF) return fail("a standard identifier is at most 7FF");
  if (frame.isExtended && id > 0x1FFFFFFF)
    return fail("an extended identifier is at most 1FFFFFFF");
  frame.canId = id;

  std::string rest = text.substr(hash + 1);
  if (!rest.empty() && rest[0] == '#') return fail("CAN FD frames are not supported");
  if (!rest.empty() && (rest[0] == 'R' || rest[0] == 'r')) {
    frame.isRemote = 1;
    // "123#R" leaves the length at 0, "123#R8" sets it to 8.
    if (rest.size() == 2 && rest[1] >= '0' && rest[1] <= '8') {
      frame.length = static_cast<std::uint8_t>(rest[1] - '0');
    } else if (rest.size() != 1) {
      return fail("a remote frame is ID#R or ID#R followed by its length 0 to 8");
    }
    return frame;
  }
  std::size_t count = 0;
  for (std::size_t i = 0; i < rest.size();) {
    // A dot counts as a separator after a complete byte and with text behind it. A leading or
    // trailing dot, or one inside a pair as in "1.1", fails the digit check below.
    if (rest[i] == '.' && count > 0 && i + 1 < rest.size()) {
      ++i;
      continue;
    }
    const int high = HexValue(rest[i]);
    const int low = i + 1 < rest.size() ? HexValue(rest[i + 1]) : -1;
    if (high < 0 || low < 0) return fail("the data are pairs of hex digits, for example 11223344");
    // Checked before the write, so a ninth pair is refused and not stored.
    if (count == 8) return fail("at most 8 data bytes");
    frame.data[count++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  frame.length = static_cast<std::uint8_t>(count);
  return frame;
}

std::string InterfaceName(std::uint32_t device, std::uint32_t channel) {
  return "korlin" + std::to_string(device) + "." + std::to_string(channel);
}

std::string FormatLogLine(std::int64_t microsecondsSinceEpoch, std::uint32_t device,
                          std::uint32_t channel, const std::string& frameText) {
  char stamp[48];
  // Splits the count into seconds and a six-digit remainder: 1500000 gives "(0000000001.500000) ".
  std::snprintf(stamp, sizeof stamp, "(%010" PRId64 ".%06" PRId64 ") ",
                microsecondsSinceEpoch / 1000000, microsecondsSinceEpoch % 1000000);
  return stamp + InterfaceName(device, channel) + " " + frameText;
}

std::string FormatLogLine(std::int64_t microsecondsSinceEpoch, std::uint32_t device,
                          std::uint32_t channel, const CanFrame& frame) {
  return FormatLogLine(microsecondsSinceEpoch, device, channel, FormatFrameText(frame));
}

}  // namespace korlin::tools
