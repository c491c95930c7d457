// SPDX-License-Identifier: MIT
// The socketcand front end: listens, admits a connection only from
// loopback or an allowed block (others are closed at once and logged) and
// while fewer than `maxClients` are open (each may hold a queue of frames:
// the limit bounds the hub's memory), and runs a Session for each on the
// network loop.
#ifndef KORLIN_HUB_SOCKETCAND_SERVER_H_
#define KORLIN_HUB_SOCKETCAND_SERVER_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <vector>

#include "hub/fanout/fanout.h"
#include "hub/net/address_rules.h"
#include "hub/socketcand/session.h"

namespace korlin::hub::socketcand {

class Server {
 public:
  // Throws boost::system::system_error when it cannot listen.
  Server(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen,
         const net::AllowList& allow, std::size_t maxClients, FanOut& fanout,
         SessionSettings settings);

  // Where it listens (the port the system chose for port 0).
  boost::asio::ip::tcp::endpoint Local() const { return acceptor_.local_endpoint(); }
  // Stops accepting and ends every connection.
  void Stop();

 private:
  void Accept();
  void Admit(boost::asio::ip::tcp::socket socket);
  std::size_t OpenSessions();

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;  // after a failed accept (no descriptors left)
  const net::AllowList& allow_;
  const std::size_t maxClients_;
  FanOut& fanout_;
  const SessionSettings settings_;
  std::vector<std::weak_ptr<Session>> sessions_;
  bool stopped_ = false;
};

}  // namespace korlin::hub::socketcand

#endif  // KORLIN_HUB_SOCKETCAND_SERVER_H_
