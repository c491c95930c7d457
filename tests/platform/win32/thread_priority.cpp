// SPDX-License-Identifier: MIT
// Thread priority on Windows: GetThreadPriority's levels.
#include "tests/platform/thread_priority.h"

#include <windows.h>

namespace korlin::platform {

int CallingThreadPriority() { return ::GetThreadPriority(::GetCurrentThread()); }

// Only kAboveNormal maps to a raised level; other values expect normal, and nothing about the
// process's rights enters into it.
int ExpectedPriority(ThreadPriority priority) {
  return priority == ThreadPriority::kAboveNormal ? THREAD_PRIORITY_ABOVE_NORMAL
                                                  : THREAD_PRIORITY_NORMAL;
}

}  // namespace korlin::platform
