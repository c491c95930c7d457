// SPDX-License-Identifier: MIT
// The load and unload hooks of libkorlin.so.
#include "dll/lifecycle/library.h"

__attribute__((constructor)) static void KorlinLoad() { korlin::LoadLibraryState(); }

// Devices still open are closed first, so that no device thread outlives the
// slots it uses.
__attribute__((destructor)) static void KorlinUnload() {
  korlin::UnloadLibraryState(/*closeOpenDevices=*/true);
}
