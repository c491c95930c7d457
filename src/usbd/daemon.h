// SPDX-License-Identifier: MIT
// korlin-usbd: publishes every configured USB adapter as an adapter
// directory and relays its pipes (relay.h), following arrivals and removals.
#ifndef KORLIN_USBD_DAEMON_H_
#define KORLIN_USBD_DAEMON_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usbd/adapter_directory.h"
#include "usbd/device_match.h"
#include "usbd/event_loop.h"
#include "usbd/log.h"
#include "usbd/relay.h"
#include "usbd/usb.h"

namespace korlin::usbd {

struct DaemonOptions {
  std::vector<DeviceMatch> devices;
  std::string root;                         // the device root
  gid_t group = static_cast<gid_t>(-1);     // of directories and sockets; -1: our own
  std::vector<std::uint8_t> endpointOrder;  // empty: descriptor order
  RelayLimits limits;
};

class Daemon final : public UsbSystem::Listener {
 public:
  Daemon(DaemonOptions options, UsbSystem& usb, const Log& log);
  ~Daemon() override;  // withdraws what is still published
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool Start(std::string* error);
  // One turn of the loop: waits up to `timeoutMs` for sockets and USB, then
  // withdraws lost adapters and releases finished ones.
  void RunOnce(int timeoutMs);
  // Withdraws every adapter and waits (at most `waitMs`) for their
  // transfers; what has not ended by then is left to the process's end.
  void Shutdown(int waitMs = 500);
  // The loop's epoll descriptor set, for a caller that waits on more.
  EventLoop& Loop() { return loop_; }
  std::size_t PublishedCount() const;
  // A device with configured ids has arrived (published or not).
  bool SawAdapter() const;

  void OnArrival(std::shared_ptr<UsbDevice> device) override;
  void OnRemoval(const UsbDevice& device) override;

 private:
  struct Entry {
    std::shared_ptr<UsbDevice> device;
    std::unique_ptr<AdapterRelay> relay;
  };
  void Publish(const std::shared_ptr<UsbDevice>& device, const DeviceMatch& match);
  void Reap();

  const DaemonOptions options_;
  UsbSystem& usb_;
  const Log& log_;
  EventLoop loop_;
  DeviceRoot root_;
  std::vector<Entry> adapters_;
  bool sawAdapter_ = false;
};

std::string DeviceText(const UsbDevice& device, int interface);

}  // namespace korlin::usbd

#endif  // KORLIN_USBD_DAEMON_H_
