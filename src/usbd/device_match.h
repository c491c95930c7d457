// SPDX-License-Identifier: MIT
// Which USB devices the daemon publishes: `VID:PID[:INTERFACE]` on the
// command line, `device VID:PID [interface N]` lines in the configuration file.
#ifndef KORLIN_USBD_DEVICE_MATCH_H_
#define KORLIN_USBD_DEVICE_MATCH_H_

#include <cstdint>
#include <string>
#include <vector>

namespace korlin::usbd {

struct DeviceMatch {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  int interface = 0;

  bool operator==(const DeviceMatch&) const = default;
};

// "0abc:1234" or "0abc:1234:1" (hexadecimal identifiers, decimal interface).
bool ParseDeviceMatch(const std::string& text, DeviceMatch* match, std::string* error);

// The lines of a configuration file: `device VID:PID [interface N]`, blank
// lines and `#` comments. Every bad line adds "NAME:LINE: what" to `errors`.
std::vector<DeviceMatch> ParseConfig(const std::string& text, const std::string& name,
                                     std::vector<std::string>* errors);

}  // namespace korlin::usbd

#endif  // KORLIN_USBD_DEVICE_MATCH_H_
