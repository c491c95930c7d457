// SPDX-License-Identifier: MIT
// Arbitrary response-pipe packets through the reply dispatcher: every packet
// is filed or discarded without touching anything outside the mailbox.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dll/command/mailbox.h"
#include "dll/lifecycle/library.h"

namespace {

korlin::DeviceSlot& Slot() {
  static korlin::DeviceSlot* slot = [] {
    korlin::LoadLibraryState();
    korlin::DeviceSlot* s = korlin::SlotFor(0);
    for (auto& event : s->replyEvent) event.Reset(korlin::platform::NewEvent(false));
    return s;
  }();
  return *slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korlin::DeviceSlot& slot = Slot();
  // The input is a run of transfers, each at most 16 bytes, as the
  // dispatcher reads them.
  while (size >= 2) {
    const std::size_t n = 2 + data[0] % 15;
    const std::size_t take = n < size ? n : size;
    std::uint8_t packet[korlin::kReplySize] = {};
    std::memcpy(packet, data, take);
    korlin::DispatchReply(slot, packet);
    std::uint8_t reply[korlin::kReplySize];
    for (std::uint32_t k = 0; k < korlin::kReplyEvents; ++k)
      korlin::AwaitReply(slot, static_cast<korlin::ReplyEvent>(k), reply, 0);
    data += take;
    size -= take;
  }
  return 0;
}
