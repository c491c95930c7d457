// SPDX-License-Identifier: MIT
// korlin-hub's log: one line per event on standard error (the journal under
// systemd), whole lines from any thread.
#ifndef KORLIN_HUB_DAEMON_LOG_H_
#define KORLIN_HUB_DAEMON_LOG_H_

#include <string>

namespace korlin::hub {

void LogLine(const std::string& text);

}  // namespace korlin::hub

#endif  // KORLIN_HUB_DAEMON_LOG_H_
