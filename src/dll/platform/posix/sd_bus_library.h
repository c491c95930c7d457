// SPDX-License-Identifier: MIT
// The few functions of sd-bus (libsystemd) that the power notifications use,
// resolved from libsystemd.so.0 at run time, so that libkorlin.so loads and
// works on a system without libsystemd. The prototypes follow libsystemd's
// stable ABI; the types are opaque here.
#ifndef KORLIN_PLATFORM_POSIX_SD_BUS_LIBRARY_H_
#define KORLIN_PLATFORM_POSIX_SD_BUS_LIBRARY_H_

#include <cstdint>

namespace korlin::platform::posix {

struct SdBus;
struct SdBusMessage;
struct SdBusSlot;
struct SdBusError;

// A message handler returns 0 to let other handlers see the message too.
using SdBusHandler = int (*)(SdBusMessage* message, void* userdata, SdBusError* error);

struct SdBusLibrary {
  void* module = nullptr;  // the dlopen handle; null while not loaded

  int (*openSystem)(SdBus** bus) = nullptr;
  void (*close)(SdBus* bus) = nullptr;
  SdBus* (*unref)(SdBus* bus) = nullptr;
  int (*getFd)(SdBus* bus) = nullptr;
  int (*getEvents)(SdBus* bus) = nullptr;
  // Absolute CLOCK_MONOTONIC microseconds, UINT64_MAX for none.
  int (*getTimeout)(SdBus* bus, std::uint64_t* timeoutUs) = nullptr;
  // Dispatches at most one message; > 0 when it did something, < 0 once the
  // connection is broken.
  int (*process)(SdBus* bus, SdBusMessage** unused) = nullptr;
  int (*addMatchAsync)(SdBus* bus, SdBusSlot** slot, const char* match, SdBusHandler callback,
                       SdBusHandler installCallback, void* userdata) = nullptr;
  int (*newMethodCall)(SdBus* bus, SdBusMessage** message, const char* destination,
                       const char* path, const char* interface, const char* member) = nullptr;
  int (*append)(SdBusMessage* message, const char* types, ...) = nullptr;
  // slot = null: the pending call belongs to the bus. usec = 0: the default
  // time-out.
  int (*callAsync)(SdBus* bus, SdBusSlot** slot, SdBusMessage* message, SdBusHandler callback,
                   void* userdata, std::uint64_t usec) = nullptr;
  SdBusMessage* (*messageUnref)(SdBusMessage* message) = nullptr;
  // "b" reads an int, "h" a descriptor that stays the message's, "s" a
  // string that lives as long as the message.
  int (*read)(SdBusMessage* message, const char* types, ...) = nullptr;
  const char* (*getSender)(SdBusMessage* message) = nullptr;
  int (*getErrno)(SdBusMessage* message) = nullptr;
};

// Loads libsystemd.so.0 and resolves every function above. On failure (no
// library, a function missing) the record is left empty and nothing stays
// loaded.
bool LoadSdBus(SdBusLibrary& library);
void UnloadSdBus(SdBusLibrary& library);

}  // namespace korlin::platform::posix

#endif  // KORLIN_PLATFORM_POSIX_SD_BUS_LIBRARY_H_
