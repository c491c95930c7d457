// SPDX-License-Identifier: MIT
// The per-binding peer of the thread contract: the priority a thread runs
// at, as its system reports it.
#ifndef KORLIN_TESTS_PLATFORM_THREAD_PRIORITY_H_
#define KORLIN_TESTS_PLATFORM_THREAD_PRIORITY_H_

#include "dll/platform/platform.h"

namespace korlin::platform {

// The calling thread's priority, in the system's own terms.
int CallingThreadPriority();

// What a thread started with `priority` by a thread running at
// CallingThreadPriority() runs at, given what this process may do.
int ExpectedPriority(ThreadPriority priority);

}  // namespace korlin::platform

#endif  // KORLIN_TESTS_PLATFORM_THREAD_PRIORITY_H_
