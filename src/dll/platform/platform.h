// SPDX-License-Identifier: MIT
// The thin layer over the operating system. Two bindings implement it:
// win32/ (real Win32 calls) and posix/ (POSIX primitives and the device
// directory). The core is written against this header only.
//
// Handles. Every kernel object (event, thread, file, named mutex) is reached
// through a Handle. Two values mean "no object": kNoHandle (null) and
// kInvalidHandle (all bits set). Calls on either, or on a handle already
// closed, fail without touching anything. On POSIX a handle value is never
// reused, so a thread holding a stale copy of a closed handle gets a failure,
// never another object.
#ifndef KORLIN_PLATFORM_PLATFORM_H_
#define KORLIN_PLATFORM_PLATFORM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dll/platform/thread_annotations.h"

namespace korlin::platform {

using Handle = void*;
inline Handle const kNoHandle = nullptr;
inline Handle const kInvalidHandle = reinterpret_cast<Handle>(~std::uintptr_t{0});

inline bool IsValid(Handle h) { return h != kNoHandle && h != kInvalidHandle; }

constexpr std::uint32_t kInfinite = 0xFFFFFFFF;

// Error values, as GetLastError would report them.
constexpr std::uint32_t kErrorInvalidHandle = 6;
constexpr std::uint32_t kErrorBrokenPipe = 109;
constexpr std::uint32_t kErrorAlreadyExists = 183;
constexpr std::uint32_t kErrorMoreData = 234;
constexpr std::uint32_t kErrorNoMoreItems = 259;
constexpr std::uint32_t kErrorOperationAborted = 995;
constexpr std::uint32_t kErrorIoIncomplete = 996;
constexpr std::uint32_t kErrorIoPending = 997;

// The calling thread's last error, set by every failing call of this layer.
std::uint32_t LastError();

// Closes any handle. Closing a file ends every transfer pending on it: each
// completes with an error and its event is signalled. Returns false for
// kNoHandle, kInvalidHandle and handles already closed. Any thread.
bool CloseHandle(Handle handle);

// The owner of one handle: closes it when it is destroyed or given another,
// and takes kNoHandle and kInvalidHandle alike for "none" (it holds kNoHandle
// when empty). Move-only, so a handle has one owner, is closed once and is
// never forgotten. Get() may run in any thread while the owner's thread
// resets it: it reads the handle held at that moment, and a copy read before
// a Reset names a closed object, on which every call fails (above).
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(Handle handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }

  Handle Get() const { return handle_.load(); }
  bool Valid() const { return IsValid(Get()); }
  // Gives the handle up without closing it; the owner is empty afterwards.
  Handle Release() { return handle_.exchange(kNoHandle); }
  // Closes the handle held (unless it is none) and holds `handle` instead.
  void Reset(Handle handle = kNoHandle) {
    const Handle old = handle_.exchange(handle);
    if (IsValid(old)) CloseHandle(old);
  }

 private:
  std::atomic<Handle> handle_{kNoHandle};
};

// ---------------------------------------------------------------- events

// An unnamed event, not signalled. kNoHandle on failure.
Handle NewEvent(bool manualReset);
bool SetEvent(Handle event);
bool ResetEvent(Handle event);

// Signals the event as SetEvent does, but a thread asleep on it is woken only
// by the calling thread's next WakeDeferred: a signaller that still holds a
// lock the woken thread will take lets it go first, and the woken thread does
// not run into it. Where the platform has no such split (Windows) the wake-up
// is made at once and WakeDeferred does nothing.
bool SetEventDeferringWake(Handle event);
void WakeDeferred();

enum class WaitResult { kSignalled, kTimeout, kFailed };

// Waits up to timeoutMs (kInfinite: no limit) for an event or for a thread to
// end. An auto-reset event is reset by the wait it releases; each signal
// releases one wait. Blocks the calling thread; any thread.
WaitResult WaitFor(Handle object, std::uint32_t timeoutMs);

// ---------------------------------------------------------------- locks

// A lock that its owner may enter again (a critical section). Not copyable.
// (The analysis of thread_annotations.h knows nothing of entering again: it
// sees the calls of one function, so a function that takes a lock its caller
// holds does so through a call the analysis does not follow.)
class KORLIN_CAPABILITY("mutex") Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void Enter() KORLIN_ACQUIRE();
  void Leave() KORLIN_RELEASE();

 private:
  alignas(8) unsigned char storage_[64];
};

class KORLIN_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(Lock& lock) KORLIN_ACQUIRE(lock) : lock_(lock) { lock_.Enter(); }
  ~LockGuard() KORLIN_RELEASE() { lock_.Leave(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

// ---------------------------------------------------------------- threads

enum class ThreadPriority { kNormal, kAboveNormal };

using ThreadEntry = std::uint32_t (*)(void* argument);

// Creates the thread suspended, sets its priority and resumes it (on POSIX a
// priority the process may not raise is left as it is). The handle is
// signalled once the thread has exited: no code of the library runs on it
// afterwards. Where unloading cannot wait for threads (Windows), the first
// thread keeps the library loaded until the process ends. kNoHandle on
// failure.
Handle StartThread(ThreadEntry entry, void* argument, ThreadPriority priority);

void Sleep(std::uint32_t milliseconds);

// ---------------------------------------------------------------- files

// The record of one overlapped transfer. The caller sets `event` (a
// manual-reset event) before starting a transfer; the binding signals it when
// the transfer ends. The record must stay in place, unchanged, until the
// transfer has completed, failed or been cancelled and waited for. A
// value-initialised record is "all fields zero".
struct Overlapped {
  Handle event = kNoHandle;
  alignas(8) unsigned char state[96] = {};
};

// Opens a path for input and output, shared for reading and writing, only if
// it exists. overlapped = false: transfers are synchronous; true: transfers go
// through an Overlapped record. kInvalidHandle on failure.
Handle OpenFile(const char* path, bool overlapped);

enum class IoStart {
  kCompleted,  // done at once; *count holds the bytes moved
  kPending,    // the event will be signalled when it ends
  kFailed,     // not started; LastError() tells why
};

// Starts a transfer on an overlapped file. A message-oriented file moves one
// message per transfer; an empty message is a read of 0 bytes, and a read on
// a connection its peer has closed fails with kErrorBrokenPipe: at once
// (kFailed), or, on POSIX when the file's last read had to wait, as soon as
// the pending read is waited for (the next read then fails at once).
// A message longer than the buffer fills it and ends the read with
// kErrorMoreData: kFailed at once, or GetOverlappedResult false, either way
// with the bytes moved in *count (POSIX drops the rest of the message; a
// Windows message-mode pipe keeps it for the next read).
IoStart ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* count,
                 Overlapped* overlapped);
IoStart WriteFile(Handle file, const void* buffer, std::uint32_t size, std::uint32_t* count,
                  Overlapped* overlapped);

// ReadFile for a thread that waits for nothing but the message and that
// another thread ends with StopReading. The POSIX binding waits inside the
// receive itself, so the read never pends: it completes, or fails with
// kErrorMoreData as ReadFile does, kErrorBrokenPipe (the peer has closed) or
// kErrorOperationAborted (stopped). On Windows it is ReadFile.
IoStart ReadFileWaiting(Handle file, void* buffer, std::uint32_t size, std::uint32_t* count,
                        Overlapped* overlapped);

// Ends the reading of `file` that another thread does through `overlapped`,
// with ReadFile or ReadFileWaiting, for good: the file is only closed
// afterwards. Windows sets the record's event, for the reader to cancel its
// own read; POSIX shuts the file down, which ends a read pending or waiting
// in the receive, and every later read fails at once. A stop that comes
// before the read starts is the reader's to notice (a flag it looks at after
// the start).
bool StopReading(Handle file, Overlapped* overlapped);

// The outcome of a transfer started with `overlapped`. wait = false: false
// with kErrorIoIncomplete while it is still pending. wait = true: blocks until
// it has ended. On success, and after kErrorMoreData, *count holds the bytes
// moved.
bool GetOverlappedResult(Handle file, Overlapped* overlapped, std::uint32_t* count, bool wait);

// Ends the transfers that the calling thread has pending on the file; they
// complete with kErrorOperationAborted and their events are signalled.
bool CancelIo(Handle file);

// Makes a control request with no input and no output buffer on a
// synchronous file. The result is the request's success.
bool DeviceIoControl(Handle file, std::uint32_t code);

// ---------------------------------------------------------------- claims

// How a claim on a device index came out.
enum class Claim {
  kHeld,         // the handle holds it until it is closed
  kTaken,        // another open holds it, in this process or another
  kUnavailable,  // none can be made: the open goes on without one
  kFailed,       // it could not be had and the open cannot go on: the
                 // adapter's driver did not answer in time (POSIX)
};

// Whether ClaimDevice needs the adapter's interface path: on POSIX, where the
// adapter's driver keeps the claim.
extern const bool kClaimUsesInterfacePath;

// Claims a device index, for the caller alone until the handle is closed;
// the handle for kHeld, kNoHandle otherwise.
// Windows: the named mutex `name` ("VEXKORLIN7") in the caller's local
// namespace of named objects; `interfacePath` is not used; a mutex that
// cannot be created is kUnavailable.
// POSIX: the claim that the driver of the adapter at `interfacePath` keeps
// on a connection to its `control` socket (device_directory/adapter_claim.h),
// the same for every user and process the adapter admits; the kernel closes
// the connection when its holder dies. Blocks up to 1000 ms for the driver's
// answer. A driver that knows no claim gives kUnavailable; no adapter (""),
// one that cannot be reached and one that does not answer give kFailed:
// none of them could serve the open.
Handle ClaimDevice(const char* name, const char* interfacePath, Claim* claim);

// Keeps the system awake while the calling thread lives (continuous, system
// required). Does nothing where the platform has no such request.
void RequestSystemAwake();

// ---------------------------------------------------------------- discovery

// The interfaces of the adapter's driver class, by member index. The default
// enumerator asks the platform (SetupAPI on Windows, the device directory on
// POSIX); tests install their own to stand in member indices that fail,
// details that cannot be read and probes that fail.
class InterfaceEnumerator {
 public:
  enum class Member { kFound, kFailed, kNoMoreItems };

  virtual ~InterfaceEnumerator() = default;
  // Obtains the set of present interfaces; false when none can be had.
  virtual bool Begin() = 0;
  // Interface `index` of the set. kFound: its path, NUL-terminated, is in
  // path[0..size). kFailed: the platform reported an error for this index or
  // its path could not be read (or does not fit). kNoMoreItems: past the last.
  virtual Member Read(std::uint32_t index, char* path, std::size_t size) = 0;
  // Opens the path as the enumeration's probe does and closes it again.
  virtual void Probe(const char* path) = 0;
  // Releases the set.
  virtual void End() = 0;
};

// The enumerator in use. SetInterfaceEnumerator(nullptr) restores the
// platform's own. Not thread-safe against a running enumeration.
InterfaceEnumerator& CurrentInterfaceEnumerator();
void SetInterfaceEnumerator(InterfaceEnumerator* enumerator);

// The separator between an interface path and a pipe name: '\\' on Windows,
// '/' on POSIX.
extern const char kPipeSeparator;

}  // namespace korlin::platform

#endif  // KORLIN_PLATFORM_PLATFORM_H_
