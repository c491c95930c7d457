// SPDX-License-Identifier: MIT
// socketcand's discovery beacon: every 3 s one UDP datagram, by default a
// broadcast to port 42000, naming the hub's URL and every bus it serves:
//
//   <CANBeacon name="HOST" type="adapter" description="korlin-hub">
//   <URL>can://ADDR:PORT</URL><Bus name="korlin0.0"/>...</CANBeacon>
#ifndef KORLIN_HUB_SOCKETCAND_BEACON_H_
#define KORLIN_HUB_SOCKETCAND_BEACON_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

namespace korlin::hub::socketcand {

std::string BeaconText(const std::string& host, const std::string& url,
                       const std::vector<std::string>& buses);

class Beacon {
 public:
  // Throws boost::system::system_error when it cannot send there.
  Beacon(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& target,
         std::string text);
  void Stop();

 private:
  void Send();

  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer timer_;
  bool stopped_ = false;
  const boost::asio::ip::udp::endpoint target_;
  const std::string text_;
};

}  // namespace korlin::hub::socketcand

#endif  // KORLIN_HUB_SOCKETCAND_BEACON_H_
