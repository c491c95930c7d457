// SPDX-License-Identifier: MIT
// VCI_Transmit: frames go to the frame-out pipe in batches of at most three;
// adapters from firmware 0x0102 on acknowledge each batch with the number of
// its frames they accepted.
#include "dll/command/mailbox.h"
#include "dll/frames/device_frame.h"
#include "dll/transport/write_pipe.h"

namespace korlin {
namespace {

constexpr std::uint32_t kMaxBatch = 3;
constexpr std::uint16_t kFirstAckFirmware = 0x0102;

enum class Outcome { kSent, kFailed };

// Sends under commandLock; *sent is the count of frames the adapter took.
Outcome SendBatches(DeviceSlot& slot, std::uint32_t channel, const CanFrame* frames,
                    std::uint32_t count, std::uint32_t* sent) {
  platform::LockGuard guard(slot.commandLock);
  std::uint8_t batch[kMaxBatch * kDeviceFrameSize];
  std::uint8_t ack[kReplySize];
  std::uint32_t remaining = count;
  *sent = 0;
  while (remaining != 0) {
    // The first batch takes count mod 3 frames (3 when that is 0), every
    // later one 3.
    const std::uint32_t size = (remaining - 1) % kMaxBatch + 1;
    for (std::uint32_t j = 0; j < size; ++j) {
      EncodeDeviceFrame(frames[*sent + j], channel, batch + j * kDeviceFrameSize);
    }
    // An acknowledgement that came after an earlier wait gave up is not this
    // batch's.
    ForgetReply(slot, AckReplyFor(channel));
    if (WritePipe(slot.pipe[kFrameOutPipe].Get(), slot.writeEvent.Get(), batch,
                  size * kDeviceFrameSize, kWriteTimeoutMs) == 0) {
      return Outcome::kFailed;
    }
    if (slot.boardInfo.firmwareVersion < kFirstAckFirmware) {
      *sent += size;
      remaining -= size;
      continue;
    }
    if (!AwaitReply(slot, AckReplyFor(channel), ack, kAckTimeoutMs)) return Outcome::kFailed;
    // The adapter's count is untrusted: never report more than the batch.
    const std::uint32_t accepted = ack[2];
    *sent += accepted < size ? accepted : size;
    if (accepted != size) return Outcome::kSent;  // a short batch ends the call
    remaining -= size;
  }
  return Outcome::kSent;
}

}  // namespace
}  // namespace korlin

using namespace korlin;

extern "C" KORLIN_API uint32_t KORLIN_CALL VCI_Transmit(uint32_t, uint32_t deviceIndex,
                                                        uint32_t canIndex, const CanFrame* frames,
                                                        uint32_t count) {
  DeviceSlot* slot = SlotFor(deviceIndex);
  if (slot == nullptr || canIndex >= kChannelCount || frames == nullptr || count == 0) return 0;
  std::uint32_t sent = 0;
  if (SendBatches(*slot, canIndex, frames, count, &sent) == Outcome::kFailed) {
    RecordCommandFailed(*slot, canIndex);
    return 0;
  }
  return sent;
}
