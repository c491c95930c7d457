// Which USB devices the daemon publishes: `VID:PID[:INTERFACE]` on the
// command line, `device VID:PID [interface N]` lines in the configuration file.
#ifndef KORLIN_USBD_DEVICE_SPEC_H_
#define KORLIN_USBD_DEVICE_SPEC_H_

#include <cstdint>
#include <string>
#include <vector>

namespace korlin::usbd {

struct DeviceSpec {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  int interface = 0;

  bool operator==(const DeviceSpec&) const = default;
};

// "0abc:1234" or "0abc:1234:1" (hexadecimal identifiers, decimal interface).
bool ParseDeviceSpec(const std::string& text, DeviceSpec* spec, std::string* error);

// The lines of a configuration file: `device VID:PID [interface N]`, blank
// lines and `#` comments. Every bad line adds "NAME:LINE: what" to `errors`.
std::vector<DeviceSpec> ParseConfig(const std::string& text, const std::string& name,
                                    std::vector<std::string>* errors);

}  // namespace korlin::usbd

#endif  // KORLIN_USBD_DEVICE_SPEC_H_
