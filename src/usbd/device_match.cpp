// SPDX-License-Identifier: MIT

#include "usbd/device_match.h"

#include <sstream>

namespace korlin::usbd {
namespace {

// Parses device selections from the command line form and from configuration text, both through
// the same strict number parser. ParseNumber takes digits only, so signs, blanks and a "0x" prefix
// are rejected, and the parsers for one value write their result only on success. ParseConfig goes
// on after a bad line, so one call collects the errors of all lines along with the good matches.
bool ParseNumber(const std::string& text, int base, unsigned long limit, unsigned long* value) {
  // Eight digits give at most 0xFFFFFFFF, which fits even a 32-bit unsigned long, so the sum below
  // cannot overflow before the limit is checked.
  if (text.empty() || text.size() > 8) return false;
  unsigned long v = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * base + digit;
  }
  if (v > limit) return false;
  *value = v;
  return true;
}

bool ParseId(const std::string& text, std::uint16_t* id) {
  unsigned long v;
  // The length is checked too, so "00abc" fails although its value would fit.
  if (text.size() > 4 || !ParseNumber(text, 16, 0xFFFF, &v)) return false;
  *id = static_cast<std::uint16_t>(v);
  return true;
}

bool ParseInterface(const std::string& text, int* interface) {
  unsigned long v;
  if (!ParseNumber(text, 10, 255, &v)) return false;
  *interface = static_cast<int>(v);
  return true;
}

}  // namespace

bool ParseDeviceMatch(const std::string& text, DeviceMatch* match, std::string* error) {
  const auto first = text.find(':');
  // For "0abc:1234:1" the colons are at 4 and 9, giving "0abc", "1234" and "1". A third colon ends
  // up in the interface text and fails there, as does an empty interface after a trailing colon.
  const auto second = first == std::string::npos ? first : text.find(':', first + 1);
  DeviceMatch s;
  const bool ok =
      first != std::string::npos && ParseId(text.substr(0, first), &s.vendorId) &&
      ParseId(text.substr(first + 1, second == std::string::npos ? second : second - first - 1),
              &s.productId) &&
      (second == std::string::npos || ParseInterface(text.substr(second + 1), &s.interface));
  if (!ok) {
    *error = "\"" + text + "\" is not VID:PID[:INTERFACE] (hexadecimal ids, interface 0-255)";
    return false;
  }
  *match = s;
  return true;
}

std::vector<DeviceMatch> ParseConfig(const std::string& text, const std::string& name,
                                     std::vector<std::string>* errors) {
  std::vector<DeviceMatch> matches;
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    // A comment may follow a setting on its line; what is left may be blank and is then skipped.
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    const std::string where = name + ":" + std::to_string(number) + ": ";
    DeviceMatch match;
    std::string error;
    if (w[0] != "device") {
      errors->push_back(where + "unknown keyword \"" + w[0] + "\" (expected: device)");
    } else if (w.size() != 2 && w.size() != 4) {
      errors->push_back(where + "expected: device VID:PID [interface N]");
    } else if (w[1].find(':') != w[1].rfind(':') || !ParseDeviceMatch(w[1], &match, &error)) {
      // A second colon is refused here because ParseDeviceMatch would accept it as an interface,
      // which this format gives as separate words.
      errors->push_back(where + "\"" + w[1] + "\" is not VID:PID (hexadecimal ids)");
    } else if (w.size() == 4 && (w[2] != "interface" || !ParseInterface(w[3], &match.interface))) {
      errors->push_back(where + "expected: interface N (0-255) after the ids");
    } else {
      matches.push_back(match);
    }
  }
  return matches;
}

}  // namespace korlin::usbd
