#include <pthread.h>

#include <new>

#include "platform/platform.h"

namespace korlin::platform {
namespace {

static_assert(sizeof(pthread_mutex_t) <= 64 && alignof(pthread_mutex_t) <= 8,
              "the mutex fits Lock's storage");

pthread_mutex_t* MutexIn(unsigned char* storage) {
  return std::launder(reinterpret_cast<pthread_mutex_t*>(storage));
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

void Lock::Enter() { pthread_mutex_lock(MutexIn(storage_)); }

void Lock::Leave() { pthread_mutex_unlock(MutexIn(storage_)); }

}  // namespace korlin::platform
