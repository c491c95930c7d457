// SPDX-License-Identifier: MIT

#include "dll/transport/device_paths.h"

#include <cstdio>
#include <cstring>

namespace korlin {
namespace {

DevicePathTable pathTable;

// Serialises enumerations with the reading of the entry that follows, so two
// threads opening devices cannot interfere. An open takes it inside its
// device's openCloseLock; it is the innermost lock and takes no other.
platform::Lock pathTableLock;

bool Equal(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Enumerates, then copies entry d out; false when the enumeration failed or
// the entry is empty.
bool CurrentPath(std::uint32_t deviceIndex, char (&path)[kPathSize]) {
  if (deviceIndex >= kPathTableEntries) return false;
  platform::LockGuard guard(pathTableLock);
  if (!EnumerateDevices(platform::CurrentInterfaceEnumerator(), pathTable)) return false;
  std::memcpy(path, pathTable.entry[deviceIndex], kPathSize);
  return path[0] != '\0';
}

}  // namespace

DevicePathTable& PathTable() { return pathTable; }

bool EnumerateDevices(platform::InterfaceEnumerator& enumerator, DevicePathTable& table) {
  if (!enumerator.Begin()) return false;

  char list[kPathTableEntries][kPathSize] = {};
  std::uint32_t count = kPathTableEntries;  // member indices considered
  char path[kPathSize];
  for (std::uint32_t k = 0; k < kPathTableEntries; ++k) {
    const auto member = enumerator.Read(k, path, sizeof path);
    if (member == platform::InterfaceEnumerator::Member::kNoMoreItems) {
      count = k;
      break;
    }
    if (member != platform::InterfaceEnumerator::Member::kFound) continue;
    if (std::memchr(path, '\0', sizeof path) == nullptr) continue;  // too long
    std::memcpy(list[k], path, kPathSize);
    enumerator.Probe(list[k]);
  }

  // Free the entries whose paths have vanished.
  for (auto& entry : table.entry) {
    bool present = false;
    for (std::uint32_t k = 0; k < count && !present; ++k) present = Equal(entry, list[k]);
    if (!present) std::memset(entry, 0, kPathSize);
  }
  // Give new paths the lowest free entries. An empty list position equals an
  // empty entry, so it never takes one.
  for (std::uint32_t k = 0; k < count; ++k) {
    bool known = false;
    for (auto& entry : table.entry) known = known || Equal(entry, list[k]);
    if (known) continue;
    for (auto& entry : table.entry) {
      if (entry[0] == '\0') {
        std::memcpy(entry, list[k], kPathSize);
        break;
      }
    }
  }
  enumerator.End();
  return true;
}

platform::Handle OpenControlHandle(std::uint32_t deviceIndex) {
  char path[kPathSize];
  if (!CurrentPath(deviceIndex, path)) return platform::kInvalidHandle;
  return platform::OpenFile(path, /*overlapped=*/false);
}

platform::Handle ClaimDeviceIndex(std::uint32_t deviceIndex, platform::Claim* claim) {
  char name[32];
  std::snprintf(name, sizeof name, "VEXKORLIN%d", static_cast<int>(deviceIndex));
  char path[kPathSize] = "";
  if (platform::kClaimUsesInterfacePath && !CurrentPath(deviceIndex, path)) path[0] = '\0';
  return platform::ClaimDevice(name, path, claim);
}

platform::Handle OpenPipe(std::uint32_t deviceIndex, const char* name) {
  char path[kPathSize];
  if (!CurrentPath(deviceIndex, path)) return platform::kInvalidHandle;
  const std::size_t pathLength = std::strlen(path);
  const std::size_t nameLength = std::strlen(name);
  if (pathLength + 1 + nameLength + 1 > kPathSize) return platform::kInvalidHandle;
  char composed[kPathSize];
  std::memcpy(composed, path, pathLength);
  composed[pathLength] = platform::kPipeSeparator;
  std::memcpy(composed + pathLength + 1, name, nameLength + 1);
  return platform::OpenFile(composed, /*overlapped=*/true);
}

}  // namespace korlin
