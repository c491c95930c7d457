// SPDX-License-Identifier: MIT

#include "tools/dump_format.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "tools/can_text.h"
#include "tools/error_frame.h"

namespace korlin::tools {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;

bool LocalTime(std::int64_t seconds, std::tm* local) {
  const auto time = static_cast<std::time_t>(seconds);
#ifdef _WIN32
  return localtime_s(local, &time) == 0;
#else
  return ::localtime_r(&time, local) != nullptr;
#endif
}

std::string Printf(const char* format, std::int64_t a, std::int64_t b) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

std::string DumpPrinter::Line(std::int64_t micros, const std::string& name,
                              const SocketCanFrame& frame, bool sent) {
  const std::string padded =
      std::string(format_.nameWidth > name.size() ? format_.nameWidth - name.size() : 0, ' ') +
      name;
  if (!format_.screen) {
    return Printf("(%010" PRId64 ".%06" PRId64 ") ", micros / kMicrosPerSecond,
                  micros % kMicrosPerSecond) +
           padded + " " + LogFrameText(frame) + (format_.direction ? (sent ? " T" : " R") : "") +
           "\n";
  }
  if (frame.IsExtended()) indentStandard_ = true;
  // Appended piece by piece: "text" + a temporary trips GCC 12's -Wrestrict.
  std::string line = " ";
  line += ScreenStamp(micros);
  line += ' ';
  line += padded;
  if (format_.direction) line += sent ? "  TX - -" : "  RX - -";
  line += "  ";
  line += ScreenFrameText(frame, indentStandard_, format_.ascii);
  if (format_.errorWords && frame.IsError()) line += "\n\t" + ErrorFrameWords(frame, "\n\t");
  return line + "\n";
}

std::string DumpPrinter::ScreenStamp(std::int64_t micros) {
  const std::int64_t seconds = micros / kMicrosPerSecond;
  switch (format_.stamps) {
    case 'a':
      return Printf("(%010" PRId64 ".%06" PRId64 ") ", seconds, micros % kMicrosPerSecond);
    case 'A': {
      std::tm local{};
      char date[32] = "";
      if (LocalTime(seconds, &local)) {
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
      }
      char fraction[16];
      std::snprintf(fraction, sizeof fraction, ".%06" PRId64 ") ", micros % kMicrosPerSecond);
      std::string stamp = "(";
      stamp += date;
      return stamp += fraction;
    }
    case 'd':
    case 'z': {
      if (!haveLast_) last_ = micros;
      haveLast_ = true;
      const std::int64_t since = micros > last_ ? micros - last_ : 0;
      if (format_.stamps == 'd') last_ = micros;
      return Printf("(%03" PRId64 ".%06" PRId64 ") ", since / kMicrosPerSecond,
                    since % kMicrosPerSecond);
    }
    default:
      return "";
  }
}

std::string ScreenFrameText(const SocketCanFrame& frame, bool indentStandard, bool ascii) {
  char text[128];
  // Standard identifiers indented to the width of extended ones.
  const bool indent = indentStandard && !frame.IsError() && !frame.IsExtended();
  const std::string id = IdentifierText(frame);
  int n = std::snprintf(text, sizeof text, "%s%s  ", indent ? "     " : "", id.c_str());
  const int length = frame.length > 8 ? 8 : frame.length;
  n += std::snprintf(text + n, sizeof text - n, " [%d] ", length);
  if (frame.IsRemote() && !frame.IsError()) return std::string(text, n) + " remote request";
  for (int i = 0; i < length; ++i)
    n += std::snprintf(text + n, sizeof text - n, " %02X", frame.data[i]);
  // The ERRORFRAME mark and the ASCII column stand at one place behind the data.
  const int gap = 3 * (8 - length);
  std::string line(text, n);
  if (frame.IsError()) return line + std::string(gap + 3, ' ') + "ERRORFRAME";
  if (!ascii) return line;
  line += std::string(gap + 3, ' ') + "'";
  for (int i = 0; i < length; ++i) {
    const std::uint8_t c = frame.data[i];
    line += c > 0x1F && c < 0x7F ? static_cast<char>(c) : '.';
  }
  return line + "'";
}

std::string CandumpLogName(std::int64_t secondsSinceEpoch) {
  std::tm local{};
  char name[64] = "candump.log";
  if (LocalTime(secondsSinceEpoch, &local)) {
    std::strftime(name, sizeof name, "candump-%Y-%m-%d_%H%M%S.log", &local);
  }
  return name;
}

}  // namespace korlin::tools
