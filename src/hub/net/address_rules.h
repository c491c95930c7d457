// SPDX-License-Identifier: MIT
// Who may connect, and where the hub listens: "ADDR:PORT" (IPv6 in
// brackets: "[::1]:29536"), CIDR blocks ("192.168.7.0/24", "fd00::/8",
// a bare address for one host) and the loopback test. Shared by the front
// ends.
#ifndef KORLIN_HUB_NET_ADDRESS_RULES_H_
#define KORLIN_HUB_NET_ADDRESS_RULES_H_

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <vector>

namespace korlin::hub::net {

// False, with `error`, for anything but an address and a port (1 to 65535,
// or 0 where `portZero` allows the system's choice).
bool ParseEndpoint(const std::string& text, bool portZero, boost::asio::ip::tcp::endpoint* endpoint,
                   std::string* error);
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// An IPv4 address mapped into IPv6 (a dual-stack socket's peer) as IPv4.
boost::asio::ip::address Plain(const boost::asio::ip::address& address);
bool IsLoopback(const boost::asio::ip::address& address);

class AllowList {
 public:
  // False, with `error`, for a malformed block.
  bool Add(const std::string& cidr, std::string* error);
  bool Empty() const { return blocks_.empty(); }
  // Loopback peers are always admitted (they are this machine).
  bool Admits(const boost::asio::ip::address& peer) const;

 private:
  struct Block {
    boost::asio::ip::address network;
    unsigned prefix;
  };
  std::vector<Block> blocks_;
};

}  // namespace korlin::hub::net

#endif  // KORLIN_HUB_NET_ADDRESS_RULES_H_
