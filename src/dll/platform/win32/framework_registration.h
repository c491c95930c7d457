// SPDX-License-Identifier: MIT
// The registration of the library with the application framework that some
// Windows builds link against. The mingw build has no such framework, so the
// hook stands in its place and always succeeds.
#ifndef KORLIN_PLATFORM_WIN32_FRAMEWORK_REGISTRATION_H_
#define KORLIN_PLATFORM_WIN32_FRAMEWORK_REGISTRATION_H_

#include <windows.h>

namespace korlin::platform {

// At attach, after the device table and the power window exist. false makes
// the library refuse to load.
bool RegisterWithFramework(HINSTANCE instance);

// At detach, before anything else is taken down.
void UnregisterFromFramework(HINSTANCE instance);

}  // namespace korlin::platform

#endif  // KORLIN_PLATFORM_WIN32_FRAMEWORK_REGISTRATION_H_
