// SPDX-License-Identifier: MIT

#include <pthread.h>

#include <new>

#include "dll/platform/platform.h"

namespace korlin::platform {
namespace {

static_assert(sizeof(pthread_mutex_t) <= 64 && alignof(pthread_mutex_t) <= 8,
              "the mutex fits Lock's storage");

pthread_mutex_t* MutexIn(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
}

constexpr int kSpins = 200;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

// Recursive, as a critical section is.
Lock::Lock() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(new (storage_) pthread_mutex_t, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

Lock::~Lock() { pthread_mutex_destroy(MutexIn(storage_)); }

// The locks guard copies of a few dozen bytes, so a contender tries a little
// longer before it sleeps in the kernel, as a critical section's spin count
// does: a sleep and a wake-up cost far more than the hold it waits out.
void Lock::Enter() KORLIN_NO_THREAD_SAFETY_ANALYSIS {
  pthread_mutex_t* mutex = MutexIn(storage_);
  for (int i = 0; i < kSpins; ++i) {
    if (pthread_mutex_trylock(mutex) == 0) return;
    CpuRelax();
  }
  pthread_mutex_lock(mutex);
}

void Lock::Leave() KORLIN_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_unlock(MutexIn(storage_)); }

}  // namespace korlin::platform
