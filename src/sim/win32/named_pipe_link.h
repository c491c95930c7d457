// SPDX-License-Identifier: MIT
// The Windows named-pipe transport: one adapter published as a device
// interface of the adapter class, registered through SetupAPI and present
// while its Linked value is 1, whose path leads to the named-pipe file
// system. There the control pipe \\.\pipe\<reference> and PIPE00 to PIPE03
// beneath it are served, message mode, several instances each; a message is
// one transfer. Every connected host on PIPE00 and on PIPE02 receives what
// the model sends.
//
// The library's control request is a DeviceIoControl on the interface
// path, which a pipe refuses before the adapter sees it; a host that writes
// the 4-byte code on the control pipe is answered as on POSIX.
#ifndef KORLIN_SIM_WIN32_NAMED_PIPE_LINK_H_
#define KORLIN_SIM_WIN32_NAMED_PIPE_LINK_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/host_link.h"
#include "sim/transport.h"

namespace korlin::sim {

class ServedInterface;  // sim/win32/served_interface.h, which brings windows.h

class NamedPipeHostLink final : public PublishedLink {
 public:
  // Registers the device ROOT\KORLINSIM\<instance> (the host gives device
  // indices in the order of instance names) with an interface whose pipes
  // are named after `reference`; both must be unique on the wineserver.
  // Nothing is present or served until Publish().
  NamedPipeHostLink(std::string instance, std::string reference, HostLinkModel& model);
  ~NamedPipeHostLink() override;  // unpublishes and removes the registration
  NamedPipeHostLink(const NamedPipeHostLink&) = delete;
  NamedPipeHostLink& operator=(const NamedPipeHostLink&) = delete;

  // Serves the pipes, then marks the interface present.
  bool Publish(std::string* error = nullptr) override;
  bool Published() const { return published_.load(); }
  // \\?\root#korlinsim#<instance>#{77f49320-...}\<reference>
  const std::string& Path() const override;

  // HostLink. Send blocks while the host's pipe is full and gives up only
  // when the host leaves or the adapter is unplugged.
  bool Send(PipeRole pipe, const std::uint8_t* data, std::size_t size) override;
  // Unplug: absent from the enumeration (Linked 0), then every pipe closed.
  void Unplug() override;
  void Replug() override;

  int Connections(PipeRole pipe) const override;
  bool WaitForHost(std::chrono::milliseconds timeout) const override;
  // Stops serving the pipe's name; Replug serves it again.
  void Withdraw(PipeRole pipe) override;

 private:
  void OnMessage(int pipe, const std::uint8_t* data, std::size_t size,
                 std::vector<std::uint8_t>& reply);
  bool HoldsReads(int pipe) const;

  HostLinkModel& model_;
  std::mutex lifecycleMutex_;  // Publish, Unplug, Replug, Withdraw
  std::atomic<bool> published_{false};
  // Its serving threads call back into this link; they end in Unplug.
  const std::unique_ptr<ServedInterface> served_;
};

}  // namespace korlin::sim

#endif  // KORLIN_SIM_WIN32_NAMED_PIPE_LINK_H_
