// SPDX-License-Identifier: MIT

#include "dll/platform/win32/framework_registration.h"

namespace korlin::platform {

bool RegisterWithFramework(HINSTANCE) { return true; }

void UnregisterFromFramework(HINSTANCE) {}

}  // namespace korlin::platform
