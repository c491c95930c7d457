// SPDX-License-Identifier: MIT
// Lock as a critical section placed in the Lock's own storage.
#include <windows.h>

#include "dll/platform/platform.h"

namespace korlin::platform {
namespace {

// Lock::storage_ is 64 bytes, aligned to 8.
static_assert(sizeof(CRITICAL_SECTION) <= 64);
static_assert(alignof(CRITICAL_SECTION) <= 8);

CRITICAL_SECTION* Section(unsigned char* storage) {
  return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

}  // namespace

Lock::Lock() { ::InitializeCriticalSection(Section(storage_)); }
Lock::~Lock() { ::DeleteCriticalSection(Section(storage_)); }
void Lock::Enter() KORLIN_NO_THREAD_SAFETY_ANALYSIS { ::EnterCriticalSection(Section(storage_)); }
void Lock::Leave() KORLIN_NO_THREAD_SAFETY_ANALYSIS { ::LeaveCriticalSection(Section(storage_)); }

}  // namespace korlin::platform
