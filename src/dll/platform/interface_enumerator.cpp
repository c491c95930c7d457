// SPDX-License-Identifier: MIT

#include "dll/platform/interface_enumerator.h"

#include <atomic>

namespace korlin::platform {
namespace {

std::atomic<InterfaceEnumerator*> installed{nullptr};

}  // namespace

InterfaceEnumerator& CurrentInterfaceEnumerator() {
  // A single load, so the null test and the dereference use the same pointer.
  InterfaceEnumerator* enumerator = installed.load(std::memory_order_acquire);
  return enumerator != nullptr ? *enumerator : DefaultInterfaceEnumerator();
}

void SetInterfaceEnumerator(InterfaceEnumerator* enumerator) {
  // Ownership stays with the caller: the object must outlive its use here.
  installed.store(enumerator, std::memory_order_release);
}

}  // namespace korlin::platform
