// SPDX-License-Identifier: MIT
// The load and unload hooks of KORLIN.dll.
#include <windows.h>

#include "dll/lifecycle/library.h"
#include "dll/platform/win32/framework_registration.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      korlin::LoadLibraryState();
      if (!korlin::platform::RegisterWithFramework(instance)) {
        korlin::UnloadLibraryState(/*closeOpenDevices=*/false);
        return FALSE;
      }
      return TRUE;
    case DLL_PROCESS_DETACH:
      korlin::platform::UnregisterFromFramework(instance);
      // At process exit (reserved != null) the other threads are gone and the
      // table is left to the system. A FreeLibrary gets here only before the
      // first device was opened: the first device thread pins the module
      // (waiting for threads under the loader lock would deadlock).
      if (reserved == nullptr) korlin::UnloadLibraryState(/*closeOpenDevices=*/false);
      return TRUE;
    default:
      return TRUE;
  }
}
