// SPDX-License-Identifier: MIT

#include "dll/transport/write_pipe.h"

#include "dll/transport/overlapped_transfer.h"

namespace korlin {

std::uint32_t WritePipe(platform::Handle pipe, platform::Handle event, const void* buffer,
                        std::uint32_t size, std::uint32_t timeoutMs) {
  platform::Overlapped record;
  record.event = event;
  const TransferResult written = WriteOverlapped(pipe, buffer, size, record, timeoutMs);
  return written.end == TransferEnd::kMoved ? written.count : 0;
}

}  // namespace korlin
