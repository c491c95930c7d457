// SPDX-License-Identifier: MIT
// A timed overlapped write towards the adapter.
#ifndef KORLIN_TRANSPORT_WRITE_PIPE_H_
#define KORLIN_TRANSPORT_WRITE_PIPE_H_

#include <cstdint>

#include "dll/platform/platform.h"

namespace korlin {

constexpr std::uint32_t kWriteTimeoutMs = 1000;

// Writes the buffer to the pipe and gives up after timeoutMs: the bytes
// written, or 0 when the write failed or did not complete in time (a late
// transfer is cancelled and waited for first). The write goes through
// `event`, a manual-reset event of the caller's that it resets first and that
// serves one write at a time (a device's writes hold its commandLock), so no
// write creates one. The handles are the caller's and stay open. Blocks the
// calling thread; takes no lock.
std::uint32_t WritePipe(platform::Handle pipe, platform::Handle event, const void* buffer,
                        std::uint32_t size, std::uint32_t timeoutMs);

}  // namespace korlin

#endif  // KORLIN_TRANSPORT_WRITE_PIPE_H_
