// SPDX-License-Identifier: MIT
// The handle table. A handle is a table index and the generation of that
// entry (index + 1 in the low 32 bits, generation in the high 32), so a
// closed handle's value is never handed out again. Lookups are lock-free: an
// entry's state word holds its generation, its reference count and whether
// the handle is still open, and a lookup takes a reference with one
// compare-and-swap. An object lives until the handle is closed and the last
// reference is dropped, so a call that looked it up keeps it usable after a
// close in another thread.
#ifndef KORLIN_PLATFORM_POSIX_HANDLES_H_
#define KORLIN_PLATFORM_POSIX_HANDLES_H_

#include <cstdint>
#include <utility>

#include "dll/platform/platform.h"

namespace korlin::platform::posix {

// What a handle stands for.
class Object {
 public:
  enum class Kind : std::uint8_t { kEvent, kThread, kFile, kClaim };

  explicit Object(Kind kind) : kind_(kind) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  Kind kind() const { return kind_; }

  // Runs once, in the CloseHandle that closes the handle, while the object is
  // still referenced: ends whatever other threads wait for on it.
  virtual void OnClose() {}

 private:
  friend Handle Register(Object* object);
  friend void AddRef(Object& object);
  friend void Release(Object& object);
  const Kind kind_;
  std::uint32_t slot_ = 0;
};

// Gives the object a handle; the table owns it from here. kNoHandle (and the
// object deleted) when the table is full.
Handle Register(Object* object);

// One more reference, for a caller that holds one already.
void AddRef(Object& object);
// Drops a reference; the last one of a closed handle deletes the object.
void Release(Object& object);

// Clears the handle's open state (later lookups fail at once) and runs
// OnClose. False for a handle that is not open.
bool Close(Handle handle);

// A counted reference to an object.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopted) : object_(adopted) {}
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() {
    if (object_ != nullptr) Release(*object_);
  }

  static Ref Share(T& object) {
    AddRef(object);
    return Ref(&object);
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  T* Detach() { return std::exchange(object_, nullptr); }

 private:
  T* object_ = nullptr;
};

// The object of an open handle, of any kind; empty for anything else.
Ref<Object> AcquireObject(Handle handle);

// The object of an open handle of T's kind; empty for anything else.
template <class T>
Ref<T> Acquire(Handle handle) {
  Ref<Object> object = AcquireObject(handle);
  if (!object || object->kind() != T::kKind) return {};
  return Ref<T>(static_cast<T*>(object.Detach()));
}

}  // namespace korlin::platform::posix

#endif  // KORLIN_PLATFORM_POSIX_HANDLES_H_
