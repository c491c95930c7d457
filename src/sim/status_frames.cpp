// SPDX-License-Identifier: MIT

#include "sim/status_frames.h"

namespace korlin::sim {

std::array<std::uint8_t, kDeviceFrameSize> MakeStatusFrame(std::uint8_t code, int channel,
                                                           std::uint32_t stamp,
                                                           const StatusValues& v) {
  std::array<std::uint8_t, kDeviceFrameSize> f{};
  PutLe32(f.data(), stamp);
  f[4] = code;
  std::uint8_t extra = v.status;
  std::uint8_t id[4] = {};
  std::uint8_t data[8] = {};
  std::uint8_t dlc = 0;
  switch (code) {
    case kStatusRxOverrun:
      data[0] = v.status;
      dlc = 1;
      break;
    case kStatusErrorWarning:
      data[0] = v.rxErrors;
      data[1] = v.txErrors;
      data[2] = v.status;
      dlc = 3;
      break;
    case kStatusErrorPassive:
      // detailBytes: error code capture (its low 3 bits are cleared by the
      // host), receive and transmit error counters.
      extra = v.errorCode;
      id[0] = v.errorCode;
      id[1] = v.rxErrors;
      id[2] = v.txErrors;
      data[0] = v.errorCode;
      data[1] = v.rxErrors;
      data[2] = v.txErrors;
      dlc = 3;
      break;
    case kStatusArbitrationLost:
      // detailByte: the capture shifted to bits 7-3, where it survives the
      // host's clearing of the low 3 bits. The data carry it unshifted.
      extra = v.lostAt;
      id[0] = static_cast<std::uint8_t>((v.lostAt & 0x1F) << 3);
      data[0] = v.lostAt;
      dlc = 1;
      break;
    case kStatusBusError:
      extra = v.errorCode;
      data[0] = v.errorCode;
      data[1] = v.rxErrors;
      data[2] = v.txErrors;
      dlc = 3;
      break;
    case kStatusBufferOverrun:
      extra = v.lostFrames > 255 ? 255 : static_cast<std::uint8_t>(v.lostFrames);
      PutLe16(data, v.lostFrames);
      dlc = 2;
      break;
    default:
      break;
  }
  f[5] = extra;
  f[6] = static_cast<std::uint8_t>(0x80 | ((channel & 3) << 4) | dlc);
  for (int i = 0; i < 4; ++i) f[7 + i] = id[i];
  for (int i = 0; i < 8; ++i) f[11 + i] = data[i];
  return f;
}

}  // namespace korlin::sim
