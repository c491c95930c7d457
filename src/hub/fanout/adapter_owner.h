// SPDX-License-Identifier: MIT
// One adapter of the fan-out: opens it through the library (VCI_OpenDevice,
// then VCI_InitCAN and VCI_StartCAN for each served channel), runs a receive
// and a transmit thread per served channel while it is there, and when it is
// lost (unplugged, or no longer answering) ends its channels' service,
// closes it and tries to open it again every `reopenEvery` seconds.
#ifndef KORLIN_HUB_FANOUT_ADAPTER_OWNER_H_
#define KORLIN_HUB_FANOUT_ADAPTER_OWNER_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/fanout/fanout.h"
#include "hub/fanout/served_channel.h"
#include "tools/device.h"

namespace korlin::hub {

class AdapterOwner {
 public:
  using Watcher = std::function<void(std::uint32_t device, bool present)>;
  AdapterOwner(std::uint32_t device, std::vector<ServedChannel*> channels,
               const FanOutSettings& settings, Watcher watcher);
  ~AdapterOwner();  // Stop()
  AdapterOwner(const AdapterOwner&) = delete;
  AdapterOwner& operator=(const AdapterOwner&) = delete;

  void Start();
  // Ends the service of its channels, joins its threads and closes the
  // adapter.
  void Stop();

  AdapterSnapshot Snapshot() const;
  std::string StopChannel(ServedChannel& channel);
  std::string StartChannel(ServedChannel& channel, const tools::ChannelSetup& setup);

 private:
  void Run();
  std::unique_ptr<tools::Device> Open();
  // Serves the open adapter, its channels open already, until it is lost
  // or the owner stops; false when it stops.
  bool Serve(const tools::Device& device);
  void Receive(const tools::Device& device, ServedChannel& channel);
  void Transmit(const tools::Device& device, ServedChannel& channel);
  void Lost(const std::string& why);
  void Log(const std::string& text) const;

  const std::uint32_t device_;
  const std::vector<ServedChannel*> channels_;
  const FanOutSettings& settings_;
  const Watcher watcher_;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool stopping_ = false;             // guarded by lock_
  std::string lostWhy_;               // guarded by lock_; set while the adapter is lost
  std::atomic<bool> serving_{false};  // the channel threads run
  std::string lastOpenError_;         // the owner thread's: said once

  // The open adapter, for the channel controls of other threads.
  mutable std::mutex deviceLock_;
  tools::Device* open_ = nullptr;  // guarded by deviceLock_
  BoardInfo board_{};              // guarded by deviceLock_
  int returns_ = 0;                // guarded by deviceLock_

  std::thread thread_;
};

}  // namespace korlin::hub

#endif  // KORLIN_HUB_FANOUT_ADAPTER_OWNER_H_
