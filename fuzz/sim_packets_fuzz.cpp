// SPDX-License-Identifier: MIT
// The virtual adapter must survive any bytes a host sends: command packets,
// frame batches and control requests in any order, with faults and status
// events between them. Input: records of [kind][length][bytes...].
#include <cstddef>
#include <cstdint>

#include "sim/device_model.h"
#include "sim/virtual_bus.h"
#include "sim/wire.h"

namespace {

using korlin::sim::PipeRole;

class DiscardLink final : public korlin::sim::HostLink {
 public:
  bool Send(PipeRole, const std::uint8_t*, std::size_t) override { return true; }
  void Unplug() override {}
  void Replug() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  DiscardLink link, peerLink;
  korlin::sim::VirtualBus bus("fuzz");
  korlin::sim::AdapterOptions options;
  options.recordLimit = 16;
  options.hostBufferFrames = 64;
  korlin::sim::Adapter adapter(options), peer(options);
  adapter.Attach(&link);
  peer.Attach(&peerLink);
  adapter.JoinBus(0, &bus);
  peer.JoinBus(0, &bus);
  const std::uint8_t start[] = {korlin::sim::kCommandMarker, korlin::sim::kStartChannel,
                                /*length=*/2, 0, /*channel=*/0};
  peer.OnHostMessage(PipeRole::kCommands, start, sizeof(start));

  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t kind = data[at];
    std::size_t length = data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    const std::uint8_t* body = data + at;
    at += length;
    switch (kind & 7) {
      case 0:
      case 1:
        adapter.OnHostMessage(PipeRole::kCommands, body, length);
        break;
      case 2:
      case 3:
        adapter.OnHostMessage(PipeRole::kFramesOut, body, length);
        break;
      case 4:
        if (length >= 4) adapter.OnControlRequest(korlin::sim::GetLe32(body));
        // Pipes a host may not write on are ignored, whatever arrives.
        adapter.OnHostMessage(PipeRole::kResponses, body, length);
        adapter.OnHostMessage(PipeRole::kFramesIn, body, length);
        break;
      case 5:
        if (length >= 3) adapter.InjectStatus(body[0] & 3, body[1], body[2]);
        if (length >= 6) adapter.SetErrorCounters(body[3] & 3, body[4], body[5]);
        break;
      case 6:
        if (length >= 4) {
          // Delays stay short: the input is over long before a long one ends.
          adapter.SetReplyFault(body[0], {static_cast<korlin::sim::ReplyFaultKind>(body[1] & 3),
                                          body[2] & 0x0Fu, static_cast<std::int8_t>(body[3])});
          adapter.SetAckFault({static_cast<korlin::sim::AckFaultKind>(body[1] >> 2 & 3),
                               body[2] & 0x0Fu, body[3], -1});
        }
        break;
      default:
        if (length >= 1) adapter.SetTrailingPartialFrame(body[0]);
        if (length >= 2 && (body[1] & 1)) adapter.Unplug();
        if (length >= 2 && (body[1] & 2)) adapter.Replug();
        break;
    }
  }
  return 0;
}
