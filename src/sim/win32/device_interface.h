// SPDX-License-Identifier: MIT
// A device interface of the adapter driver's class, registered through
// SetupAPI the way a driver's installation would, so that the library's own
// enumeration finds it under Wine with nothing stood in.
#ifndef KORLIN_SIM_WIN32_DEVICE_INTERFACE_H_
#define KORLIN_SIM_WIN32_DEVICE_INTERFACE_H_

#include <windows.h>
// setupapi.h needs the types of windows.h.
#include <setupapi.h>

#include <string>

namespace korlin::sim {

// {77F49320-16EF-11D2-AD51-006097B514DD}
extern const GUID kAdapterInterfaceClass;

// A name no other registration of this process or of another process on the
// same wineserver uses: the stem, the process id and a counter.
std::string UniqueName(const char* stem);

class DeviceInterface {
 public:
  // Registers the device "ROOT\KORLINSIM\<instance>" with one interface of
  // the class whose reference string is `reference`. Not present (Linked 0)
  // until SetPresent(true).
  DeviceInterface(const std::string& instance, const std::string& reference);
  // Removes the interface and the device again.
  ~DeviceInterface();
  DeviceInterface(const DeviceInterface&) = delete;
  DeviceInterface& operator=(const DeviceInterface&) = delete;

  bool ok() const { return !path_.empty(); }
  // The interface path, as SetupAPI reports it:
  // \\?\root#korlinsim#<instance>#{77f49320-...}\<reference>
  const std::string& path() const { return path_; }
  // The NT device name the path leads to: \??\root#korlinsim#<instance>#{...}
  std::string DeviceName() const;

  // Plugs or unplugs: the Linked value under the interface key's Control
  // subkey, which decides whether DIGCF_PRESENT lists the interface.
  bool SetPresent(bool present);

 private:
  std::string InterfaceKey() const;

  HDEVINFO set_ = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA device_{};
  bool registered_ = false;
  SP_DEVICE_INTERFACE_DATA interface_{};
  std::string path_;
};

}  // namespace korlin::sim

#endif  // KORLIN_SIM_WIN32_DEVICE_INTERFACE_H_
