// SPDX-License-Identifier: MIT

#include "sim/win32/device_interface.h"

#include <atomic>
#include <cstdio>
#include <vector>

namespace korlin::sim {
namespace {

constexpr char kDeviceClasses[] =
    "System\\CurrentControlSet\\Control\\DeviceClasses\\{77f49320-16ef-11d2-ad51-006097b514dd}\\";

}  // namespace

// The same GUID is spelled out in kDeviceClasses, and the two must change together, or the
// registry key would belong to another class.
const GUID kAdapterInterfaceClass = {
    0x77F49320, 0x16EF, 0x11D2, {0xAD, 0x51, 0x00, 0x60, 0x97, 0xB5, 0x14, 0xDD}};

std::string UniqueName(const char* stem) {
  static std::atomic<unsigned> counter{0};
  char name[64];
  // The letters keep the numbers apart: process 12 with counter 3 gives "p12u3" and process 1 with
  // counter 23 gives "p1u23", where bare digits would give "123" for both.
  std::snprintf(name, sizeof(name), "%sp%lun%u", stem, GetCurrentProcessId(), counter++);
  return name;
}

DeviceInterface::DeviceInterface(const std::string& instance, const std::string& reference) {
  set_ = SetupDiCreateDeviceInfoList(&kAdapterInterfaceClass, /*parent=*/nullptr);
  if (set_ == INVALID_HANDLE_VALUE) return;
  std::string id = "ROOT\\KORLINSIM\\" + instance;
  device_.cbSize = sizeof(device_);
  if (!SetupDiCreateDeviceInfoA(set_, id.c_str(), &kAdapterInterfaceClass, /*description=*/nullptr,
                                /*parent=*/nullptr, /*flags=*/0, &device_)) {
    // Left by a run that did not end cleanly in a shared prefix: take it over.
    if (!SetupDiOpenDeviceInfoA(set_, id.c_str(), /*parent=*/nullptr, /*flags=*/0, &device_))
      return;
  } else if (!SetupDiRegisterDeviceInfo(set_, &device_, /*flags=*/0, /*compare=*/nullptr,
                                        /*context=*/nullptr, /*duplicate=*/nullptr)) {
    // registered_ is still false here, so the destructor will only free the set.
    SetupDiDeleteDeviceInfo(set_, &device_);
    return;
  }
  // Also set for a device that was taken over, so the destructor removes that one too.
  registered_ = true;
  interface_.cbSize = sizeof(interface_);
  if (!SetupDiCreateDeviceInterfaceA(set_, &device_, &kAdapterInterfaceClass, reference.c_str(),
                                     /*flags=*/0, &interface_)) {
    return;
  }
  DWORD required = 0;
  // This call is expected to fail: without a buffer it only reports the size needed.
  SetupDiGetDeviceInterfaceDetailA(set_, &interface_, nullptr, 0, &required, nullptr);
  if (required <= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) return;
  // DWORD elements give the structure its alignment, and the size is rounded up: 101 bytes take 26
  // elements, 104 bytes.
  std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD));
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
  // SetupAPI wants the size of the fixed structure here; the size of the whole buffer goes in as
  // an argument.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(set_, &interface_, detail, required, nullptr, nullptr))
    return;
  path_ = detail->DevicePath;
}

DeviceInterface::~DeviceInterface() {
  if (set_ == INVALID_HANDLE_VALUE) return;
  if (!path_.empty()) {
    std::string key = std::string(kDeviceClasses) + InterfaceKey();
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
    SetupDiRemoveDeviceInterface(set_, &interface_);
  }
  if (registered_) SetupDiRemoveDevice(set_, &device_);
  SetupDiDestroyDeviceInfoList(set_);
}

// "\\?\A\ref" is kept under "##?#A\#ref".
std::string DeviceInterface::InterfaceKey() const {
  // With split below 4 the last backslash belongs to the prefix, so there is no reference part,
  // and split - 4 would wrap around.
  std::string::size_type split = path_.rfind('\\');
  if (path_.compare(0, 4, "\\\\?\\") != 0 || split == std::string::npos || split < 4) return {};
  return "##?#" + path_.substr(4, split - 4) + "\\#" + path_.substr(split + 1);
}

std::string DeviceInterface::DeviceName() const {
  std::string::size_type split = path_.rfind('\\');
  if (path_.compare(0, 4, "\\\\?\\") != 0 || split == std::string::npos || split < 4) return {};
  return "\\??\\" + path_.substr(4, split - 4);
}

bool DeviceInterface::SetPresent(bool present) {
  std::string interfaceKey = InterfaceKey();
  if (interfaceKey.empty()) return false;
  std::string name = std::string(kDeviceClasses) + interfaceKey + "\\Control";
  HKEY key = nullptr;
  // Opens the Control key if it exists and creates it otherwise, so the first call needs no
  // preparation.
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  DWORD linked = present ? 1 : 0;
  LONG result = RegSetValueExA(key, "Linked", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&linked),
                               sizeof(linked));
  RegCloseKey(key);
  return result == ERROR_SUCCESS;
}

}  // namespace korlin::sim
