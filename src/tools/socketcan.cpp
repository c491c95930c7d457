// SPDX-License-Identifier: MIT

#include "tools/socketcan.h"

namespace korlin::tools {

// Masks the identifier to 29 or 11 bits before adding flags, so stray high bits cannot pass for
// flags; a remote frame keeps its length but zero data.
SocketCanFrame SocketCanFrameOf(const CanFrame& frame) {
  SocketCanFrame out;
  out.id = frame.isExtended ? (frame.canId & kExtendedIdMask) | kExtendedFlag
                            : frame.canId & kStandardIdMask;
  if (frame.isRemote) out.id |= kRemoteFlag;
  out.length = frame.length > 8 ? 8 : frame.length;
  if (!frame.isRemote) {
    for (std::size_t i = 0; i < out.length; ++i) out.data[i] = frame.data[i];
  }
  return out;
}

}  // namespace korlin::tools
