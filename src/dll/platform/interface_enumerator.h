// SPDX-License-Identifier: MIT
// The binding's own interface enumerator, in use while no other is set: the
// device directory on POSIX, SetupAPI on Windows. Each binding defines it.
#ifndef KORLIN_PLATFORM_INTERFACE_ENUMERATOR_H_
#define KORLIN_PLATFORM_INTERFACE_ENUMERATOR_H_

#include "dll/platform/platform.h"

namespace korlin::platform {

InterfaceEnumerator& DefaultInterfaceEnumerator();

}  // namespace korlin::platform

#endif  // KORLIN_PLATFORM_INTERFACE_ENUMERATOR_H_
