// SPDX-License-Identifier: MIT
// The library's locks and what they guard, written for clang's thread-safety
// analysis: a field GUARDED_BY a lock is touched only while the lock is held,
// a function that REQUIRES one is called only with it held, and the order in
// which locks may be taken is named on the locks (ACQUIRED_BEFORE, _AFTER). The
// thread-safety preset builds the library with -Wthread-safety -Werror, so a
// field touched without its lock fails the build; other compilers see
// nothing of this.
#ifndef KORLIN_PLATFORM_THREAD_ANNOTATIONS_H_
#define KORLIN_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define KORLIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORLIN_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks, and one that holds a lock for its scope.
#define KORLIN_CAPABILITY(name) KORLIN_THREAD_ANNOTATION(capability(name))
#define KORLIN_SCOPED_CAPABILITY KORLIN_THREAD_ANNOTATION(scoped_lockable)

// A field touched only while the lock is held.
#define KORLIN_GUARDED_BY(lock) KORLIN_THREAD_ANNOTATION(guarded_by(lock))
// Locks taken before this one, never while this one is held; locks taken
// after this one, never before it while it is to be taken.
#define KORLIN_ACQUIRED_BEFORE(...) KORLIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define KORLIN_ACQUIRED_AFTER(...) KORLIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// A function that takes the locks, lets them go, is called with them held,
// or is called without them.
#define KORLIN_ACQUIRE(...) KORLIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KORLIN_RELEASE(...) KORLIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KORLIN_REQUIRES(...) KORLIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KORLIN_EXCLUDES(...) KORLIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The lock's own implementation, which the analysis cannot follow.
#define KORLIN_NO_THREAD_SAFETY_ANALYSIS KORLIN_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // KORLIN_PLATFORM_THREAD_ANNOTATIONS_H_
