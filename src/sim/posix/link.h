// SPDX-License-Identifier: MIT
// The POSIX device-directory transport: one adapter published as a directory
// holding five SOCK_SEQPACKET listening sockets (control, PIPE00..PIPE03),
// one message per transfer, the read-only `monitor` socket and the `driver`
// file (adapter_entries.h). Each accepted connection has a thread of its own.
// The control socket takes any number of connections and keeps the claim on
// the adapter (device_directory/adapter_claim.h): a pipe connection stays
// only while a claim is held and only from the holder's process, one per
// pipe; the holder's pipes are closed when its claim ends.
#ifndef KORLIN_SIM_POSIX_LINK_H_
#define KORLIN_SIM_POSIX_LINK_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_directory/claim_keeper.h"
#include "sim/host_link.h"
#include "sim/posix/private_directory.h"
#include "sim/transport.h"

namespace korlin::sim {

class PosixHostLink final : public PublishedLink {
 public:
  // The adapter `name` in the device root. Nothing is published until
  // Publish().
  PosixHostLink(std::shared_ptr<const PrivateDirectory> root, std::string name,
                HostLinkModel& model);
  ~PosixHostLink() override;  // unpublishes
  PosixHostLink(const PosixHostLink&) = delete;
  PosixHostLink& operator=(const PosixHostLink&) = delete;

  // Creates the directory (0700) and the sockets (0600), `control` last. A
  // directory of this user's that a process left when it died is taken
  // over (its stale sockets replaced); one whose control socket still
  // answers is refused, and so is anything that is not this user's own
  // private directory (a symbolic link, another user's directory).
  bool Publish(std::string* error = nullptr) override;
  bool Published() const;
  const std::string& Directory() const { return directory_; }
  const std::string& Path() const override { return directory_; }

  // HostLink. Send blocks while the host's socket is full and gives up only
  // when the connection ends or the adapter is unplugged.
  bool Send(PipeRole pipe, const std::uint8_t* data, std::size_t size) override;
  void Unplug() override;
  void Replug() override;

  bool WaitForHost(std::chrono::milliseconds timeout) const override;
  int Connections(PipeRole pipe) const override;
  // Removes the pipe's socket from the directory; Replug after an Unplug
  // makes it again. Unplug removes the sockets this link made, and the
  // directory when this link made it.
  void Withdraw(PipeRole pipe) override;

 private:
  struct Connection;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  bool Unpublish(PrivateDirectory& own, bool made);
  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> c);
  void ReapWorkers();
  // True while a live connection holds the socket `role` (1 + pipe role);
  // connections whose host has gone are marked closed. mutex_ held.
  bool PipeHeld(int role);
  // Closes every pipe connection (a claim ended). mutex_ held.
  void ClosePipes();
  // A control request and its answer: the claim's own, else the model's.
  void AnswerControl(Connection& c, std::uint32_t code);
  // A copy of a frame transfer to every monitor connection; never waits.
  void Monitor(PipeRole pipe, const std::uint8_t* data, std::size_t size);

  const std::shared_ptr<const PrivateDirectory> root_;
  const std::string name_;
  const std::string directory_;
  HostLinkModel& model_;
  std::unique_ptr<PrivateDirectory> own_;  // while published; Publish and Unplug
  bool madeDirectory_ = false;             // Publish and Unplug
  std::mutex lifecycleMutex_;              // Publish and Unplug; taken before mutex_
  mutable std::mutex mutex_;
  mutable std::condition_variable hostConnected_;
  bool published_ = false;                                // guarded by mutex_
  std::array<std::shared_ptr<Connection>, 4> current_;    // guarded by mutex_
  device_directory::ClaimKeeper claim_;                   // guarded by mutex_
  std::vector<std::shared_ptr<Connection>> connections_;  // guarded by mutex_
  std::vector<Worker> workers_;                           // guarded by mutex_
  std::array<int, 6> listeners_{-1, -1, -1, -1, -1, -1};  // control, PIPE00..03, monitor
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
};

// The device root: `explicitRoot`, else $KORLIN_DEVICE_DIR, else /run/korlin.
std::string ResolveDeviceRoot(const std::string& explicitRoot);

}  // namespace korlin::sim

#endif  // KORLIN_SIM_POSIX_LINK_H_
