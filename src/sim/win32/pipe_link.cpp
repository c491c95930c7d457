// SPDX-License-Identifier: MIT

#include "sim/win32/pipe_link.h"

#include <winternl.h>

namespace korlin::sim {
namespace {

// Not in the import libraries; ntdll exports it. DefineDosDeviceA would do
// the same, but Wine 8's crashes on names of this length.
using CreateSymbolicLink = LONG(NTAPI*)(HANDLE* link, ACCESS_MASK access,
                                        OBJECT_ATTRIBUTES* attributes, UNICODE_STRING* target);
constexpr ACCESS_MASK kLinkAllAccess = 0xF0001;  // SYMBOLIC_LINK_ALL_ACCESS

// Borrows the buffer of the text, which must outlive the result and not be resized. Lengths are in
// bytes without the terminator: the 17 characters of the target below make 34.
UNICODE_STRING Counted(std::wstring& text) {
  UNICODE_STRING counted;
  counted.Buffer = text.data();
  counted.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  counted.MaximumLength = counted.Length;
  return counted;
}

}  // namespace

PipeLink::PipeLink(const std::string& deviceName) {
  auto create = reinterpret_cast<CreateSymbolicLink>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtCreateSymbolicLinkObject")));
  if (create == nullptr || deviceName.empty()) return;
  std::wstring name(deviceName.begin(), deviceName.end());
  std::wstring target = L"\\Device\\NamedPipe";
  UNICODE_STRING countedName = Counted(name);
  UNICODE_STRING countedTarget = Counted(target);
  OBJECT_ATTRIBUTES attributes;
  // OBJ_PERMANENT is not given, so the link vanishes when its last handle closes.
  InitializeObjectAttributes(&attributes, &countedName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE link = nullptr;
  // An NTSTATUS of zero or more means success.
  if (create(&link, kLinkAllAccess, &attributes, &countedTarget) >= 0) link_ = link;
}

PipeLink::~PipeLink() {
  if (link_ != nullptr) CloseHandle(link_);
}

}  // namespace korlin::sim
