// SPDX-License-Identifier: MIT
// One socketcand connection: greets, opens a bus (a subscription of the
// fan-out with a bounded queue of its own), switches modes and turns
// commands into sends, cyclic jobs and BCM rules, and frames into groups.
//
// All of it runs on the network loop's one thread; the fan-out's threads
// only fill the queue and post a wake-up. Input is read only while the
// connection's own sends waiting in the fan-out and its unsent replies stay
// under their limits, so a client that writes faster than the bus (or never
// reads its replies) is slowed down by TCP, and memory stays bounded.
#ifndef KORLIN_HUB_SOCKETCAND_SESSION_H_
#define KORLIN_HUB_SOCKETCAND_SESSION_H_

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hub/fanout/bounded_queue.h"
#include "hub/fanout/fanout.h"
#include "hub/socketcand/bcm_rules.h"
#include "hub/socketcand/protocol.h"

namespace korlin::hub::socketcand {

struct SessionSettings {
  std::size_t queueCapacity = 16384;  // events waiting for one connection
  // After `< rawmode >` is answered, frames wait this long: a client that
  // compares its next read with "< ok >" (python-can's does) must not find
  // frames behind it.
  std::chrono::milliseconds rawModeSettle{200};
  std::function<void(const std::string&)> log;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket socket, FanOut& fanout, const SessionSettings& settings,
          std::string peer);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start();
  // Ends the connection at once (the hub stops).
  void Close();
  bool Closed() const { return closed_; }

 private:
  enum class Mode { kNoBus, kBcm, kRaw, kControl };

  void Read();
  void OnRead(const boost::system::error_code& ec, std::size_t size);
  void Handle(const GroupReader::Item& item);
  void Execute(const Command& command);
  void Open(const std::string& name);
  void SwitchMode(Mode mode);
  void Send(const CanFrame& frame);
  void ShowStatistics();
  bool InputAllowed() const;

  // Fills the output from the replies and the queue and writes it.
  void Pump();
  void Take(std::string* out);
  void OnWritten(const boost::system::error_code& ec);
  void ArmThrottleTimer();
  void WatchDrops();
  void Log(const std::string& text) const;
  std::string Who() const;
  std::int64_t SteadyMicros() const;

  boost::asio::ip::tcp::socket socket_;
  FanOut& fanout_;
  const SessionSettings& settings_;
  const std::string peer_;

  Mode mode_ = Mode::kNoBus;
  int channel_ = -1;
  std::string channelName_;
  SubscriberId subscriber_ = 0;
  std::unique_ptr<BoundedQueue> queue_;
  BoundedQueue::Batch batch_;
  BcmRules rules_;
  std::vector<Event> due_;

  GroupReader reader_;
  std::vector<GroupReader::Item> items_;
  std::array<char, 4096> input_{};
  bool reading_ = false;
  std::string replies_;  // waiting for the next write
  std::string output_;   // being written
  bool writing_ = false;
  bool closeWhenWritten_ = false;
  bool closed_ = false;
  std::uint32_t pendingSends_ = 0;

  std::chrono::steady_clock::time_point rawFrom_{};
  boost::asio::steady_timer settleTimer_;
  boost::asio::steady_timer throttleTimer_;
  boost::asio::steady_timer statisticsTimer_;
  std::chrono::milliseconds statisticsEvery_{0};
  bool statisticsDue_ = false;  // the next write carries the counters

  boost::asio::steady_timer dropTimer_;
  std::uint64_t dropped_ = 0;        // as the queue last said
  std::uint64_t droppedLogged_ = 0;  // as the log last said
};

}  // namespace korlin::hub::socketcand

#endif  // KORLIN_HUB_SOCKETCAND_SESSION_H_
