// SPDX-License-Identifier: MIT
// Set-up when the library is loaded and take-down when it is unloaded.
#ifndef KORLIN_LIBRARY_H_
#define KORLIN_LIBRARY_H_

namespace korlin {

// Builds the device table (slots 0 to 31), zeroes PowerState and starts the
// power-event handling. Called once, from the load hook.
void LoadLibraryState();

// Stops the power-event handling and takes the device table down, slot 31
// first. closeOpenDevices: close every device still open first, so that no
// device thread runs over a slot being taken down (false where the platform
// forbids waiting for threads at unload).
void UnloadLibraryState(bool closeOpenDevices);

}  // namespace korlin

#endif  // KORLIN_LIBRARY_H_
