// SPDX-License-Identifier: MIT
// The seam between the virtual adapter's device model and a transport that
// carries its pipes to a host (the POSIX device directory, Windows named
// pipes). A transport publishes one adapter as an interface with a control
// endpoint and four message pipes, feeds every message the host writes to
// the model, and carries the model's messages back.
#ifndef KORLIN_SIM_HOST_LINK_H_
#define KORLIN_SIM_HOST_LINK_H_

#include <cstddef>
#include <cstdint>

namespace korlin::sim {

// Pipe roles, as the host names them PIPE00 to PIPE03.
enum class PipeRole : int {
  kResponses = 0,  // adapter to host: 16-byte replies and acknowledgements
  kCommands = 1,   // host to adapter: command packets
  kFramesIn = 2,   // adapter to host: batches of 19-byte device frames
  kFramesOut = 3,  // host to adapter: batches of 19-byte device frames
};

// What the model offers a transport.
class HostLinkModel {
 public:
  virtual ~HostLinkModel() = default;
  // One message the host wrote on kCommands or kFramesOut. May be called
  // from the transport's threads; the model serialises itself.
  virtual void OnHostMessage(PipeRole pipe, const std::uint8_t* data, std::size_t size) = 0;
  // The answer to a control request (4-byte code): 0 for success.
  virtual std::uint32_t OnControlRequest(std::uint32_t code) = 0;
  // True while the model wants the transport to take nothing from the pipe
  // (a stalled write, as the host sees it).
  virtual bool IsStalled(PipeRole pipe) const = 0;
};

// What a transport offers the model.
class HostLink {
 public:
  virtual ~HostLink() = default;
  // Sends one message to the host on kResponses or kFramesIn. Returns false
  // when no host is connected to that pipe (the message is lost, as on a
  // real adapter with nobody listening).
  virtual bool Send(PipeRole pipe, const std::uint8_t* data, std::size_t size) = 0;
  // Unplug: every connection is closed and the adapter disappears from
  // discovery. Replug: it is published again, at the same place.
  virtual void Unplug() = 0;
  virtual void Replug() = 0;
};

}  // namespace korlin::sim

#endif  // KORLIN_SIM_HOST_LINK_H_
