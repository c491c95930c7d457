// SPDX-License-Identifier: MIT
// The platform's own InterfaceEnumerator: the present device interfaces of
// the adapter driver's class, through SetupAPI.
#include <windows.h>
// setupapi.h needs the types of windows.h.
#include <setupapi.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "dll/platform/interface_enumerator.h"
#include "dll/platform/platform.h"

namespace korlin::platform {
namespace {

// {77F49320-16EF-11D2-AD51-006097B514DD}
constexpr GUID kInterfaceClass = {
    0x77F49320, 0x16EF, 0x11D2, {0xAD, 0x51, 0x00, 0x60, 0x97, 0xB5, 0x14, 0xDD}};

// DIGCF_PRESENT | DIGCF_DEVICEINTERFACE.
constexpr DWORD kPresentInterfaces = 0x12;
static_assert(kPresentInterfaces == (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));

// The sizes the interface records must announce: SetupAPI refuses any
// other cbSize. On x86 the detail record is packed (a DWORD and one CHAR).
#if defined(_WIN64)
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8);
#else
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);
#endif

class SetupApiEnumerator final : public InterfaceEnumerator {
 public:
  bool Begin() override {
    End();
    set_ = ::SetupDiGetClassDevsA(&kInterfaceClass, /*enumerator=*/nullptr, /*parent=*/nullptr,
                                  kPresentInterfaces);
    return set_ != INVALID_HANDLE_VALUE;
  }

  Member Read(std::uint32_t index, char* path, std::size_t size) override {
    if (set_ == INVALID_HANDLE_VALUE) return Member::kFailed;
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof(interfaceData);
    if (!::SetupDiEnumDeviceInterfaces(set_, /*deviceInfo=*/nullptr, &kInterfaceClass, index,
                                       &interfaceData)) {
      return ::GetLastError() == ERROR_NO_MORE_ITEMS ? Member::kNoMoreItems : Member::kFailed;
    }
    // The first call only reports the size of the detail record; it fails
    // with ERROR_INSUFFICIENT_BUFFER by design.
    DWORD required = 0;
    ::SetupDiGetDeviceInterfaceDetailA(set_, &interfaceData, /*detail=*/nullptr,
                                       /*detailSize=*/0, &required, /*deviceInfo=*/nullptr);
    constexpr DWORD kFixedPart = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    if (required <= kFixedPart) return Member::kFailed;
    std::unique_ptr<DWORD[]> storage(new (std::nothrow)
                                         DWORD[(required + sizeof(DWORD) - 1) / sizeof(DWORD)]);
    if (!storage) return Member::kFailed;
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.get());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!::SetupDiGetDeviceInterfaceDetailA(set_, &interfaceData, detail, required,
                                            /*requiredSize=*/nullptr,
                                            /*deviceInfo=*/nullptr)) {
      return Member::kFailed;
    }
    std::size_t length = ::strnlen(detail->DevicePath, required - kFixedPart);
    if (path == nullptr || length >= size) return Member::kFailed;
    std::memcpy(path, detail->DevicePath, length);
    path[length] = '\0';
    return Member::kFound;
  }

  void Probe(const char* path) override { CloseHandle(OpenFile(path, /*overlapped=*/false)); }

  void End() override {
    if (set_ != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(set_);
    set_ = INVALID_HANDLE_VALUE;
  }

 private:
  HDEVINFO set_ = INVALID_HANDLE_VALUE;
};

}  // namespace

// Never destroyed: a device thread or a late unload may still enumerate
// while the run-time tears static objects down at exit.
InterfaceEnumerator& DefaultInterfaceEnumerator() {
  alignas(SetupApiEnumerator) static unsigned char storage[sizeof(SetupApiEnumerator)];
  static SetupApiEnumerator* const instance = new (storage) SetupApiEnumerator();
  return *instance;
}

}  // namespace korlin::platform
