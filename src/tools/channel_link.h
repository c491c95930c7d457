// SPDX-License-Identifier: MIT
// A channel as korlinctl's dump, send and gen reach it: through the library
// (the adapter opened by this process) or through a korlin-hub connection
// (--hub, the socketcand protocol), so that the commands read and send
// alike whichever carries the frames.
#ifndef KORLIN_TOOLS_CHANNEL_LINK_H_
#define KORLIN_TOOLS_CHANNEL_LINK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korlin.h"
#include "tools/channel_reader.h"
#include "tools/device.h"
#include "tools/socketcan.h"

namespace korlin::tools {

// A received frame, or the adapter's status report as an error frame, with
// its host time; `note`, when not empty, is a line for standard error (and
// may come alone, without a frame).
struct LinkFrame {
  std::int64_t micros = 0;
  SocketCanFrame frame;
  std::string note;
  bool hasFrame = true;
};

class ChannelLink {
 public:
  explicit ChannelLink(std::string name) : name_(std::move(name)) {}
  virtual ~ChannelLink() = default;
  ChannelLink(const ChannelLink&) = delete;
  ChannelLink& operator=(const ChannelLink&) = delete;

  const std::string& Name() const { return name_; }  // "korlin0.1"

  // Waits up to about 50 ms; appends what came, oldest first. False when the
  // channel is gone (its adapter unplugged or silent, the hub's connection
  // ended), with the reason in `why`.
  virtual bool Receive(std::vector<LinkFrame>* frames, std::string* why) = 0;
  // Sends the frames in order; how many went out. `why` tells of the rest.
  virtual std::uint32_t Transmit(const CanFrame* frames, std::uint32_t count, std::string* why) = 0;
  // The adapter, when this process opened it: its controller and status
  // frames can be read. Null through a hub.
  virtual const Device* Adapter() const { return nullptr; }

 private:
  const std::string name_;
};

// Through the library: `device` must outlive the link; the channel is
// configured and started by the caller.
std::unique_ptr<ChannelLink> LibraryLink(const Device& device, int channel, double stampUnit);

}  // namespace korlin::tools

#endif  // KORLIN_TOOLS_CHANNEL_LINK_H_
