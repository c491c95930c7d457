// SPDX-License-Identifier: MIT

#include "dll/platform/posix/sd_bus_library.h"

#include <dlfcn.h>

namespace korlin::platform::posix {
namespace {

// Function is deduced from the table's field, so the cast takes the prototype declared there;
// dlsym matches the name alone.
template <typename Function>
bool Resolve(void* module, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(module, name));
  return function != nullptr;
}

}  // namespace

bool LoadSdBus(SdBusLibrary& library) {
  library = SdBusLibrary{};
  void* module = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return false;
  // Filled apart from the caller's record, which stays empty if a later name is missing.
  SdBusLibrary loaded;
  loaded.module = module;
  const bool complete = Resolve(module, "sd_bus_open_system", loaded.openSystem) &&
                        Resolve(module, "sd_bus_close", loaded.close) &&
                        Resolve(module, "sd_bus_unref", loaded.unref) &&
                        Resolve(module, "sd_bus_get_fd", loaded.getFd) &&
                        Resolve(module, "sd_bus_get_events", loaded.getEvents) &&
                        Resolve(module, "sd_bus_get_timeout", loaded.getTimeout) &&
                        Resolve(module, "sd_bus_process", loaded.process) &&
                        Resolve(module, "sd_bus_add_match_async", loaded.addMatchAsync) &&
                        Resolve(module, "sd_bus_message_new_method_call", loaded.newMethodCall) &&
                        Resolve(module, "sd_bus_message_append", loaded.append) &&
                        Resolve(module, "sd_bus_call_async", loaded.callAsync) &&
                        Resolve(module, "sd_bus_message_unref", loaded.messageUnref) &&
                        Resolve(module, "sd_bus_message_read", loaded.read) &&
                        Resolve(module, "sd_bus_message_get_sender", loaded.getSender) &&
                        Resolve(module, "sd_bus_message_get_errno", loaded.getErrno);
  if (!complete) {
    ::dlclose(module);
    return false;
  }
  library = loaded;
  return true;
}

// Also runs after a failed load (TakeDown): module is null then, so dlclose is skipped. The reset
// makes a repeated call do nothing.
void UnloadSdBus(SdBusLibrary& library) {
  if (library.module != nullptr) ::dlclose(library.module);
  library = SdBusLibrary{};
}

}  // namespace korlin::platform::posix
