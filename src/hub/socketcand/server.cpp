// SPDX-License-Identifier: MIT

#include "hub/socketcand/server.h"

#include <algorithm>
#include <boost/asio/write.hpp>

#include "hub/socketcand/protocol.h"

namespace korlin::hub::socketcand {
namespace {

// Keeps one accept pending on the listening socket and turns each accepted connection into a
// running Session or a refusal. A completed accept goes through Admit and then starts the next
// one; a failed accept waits on the retry timer first. Admit checks the peer's address, then the
// number of open sessions, and only then builds a Session. The server holds its sessions by weak
// pointer, so Stop reaches just those still alive. The accept and retry handlers capture the bare
// server, which must therefore outlive them.
constexpr int kSendBuffer = 128 * 1024;  // bytes; the kernel doubles it

}  // namespace

Server::Server(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen,
               const net::AllowList& allow, std::size_t maxClients, FanOut& fanout,
               SessionSettings settings)
    : acceptor_(io),
      retry_(io),
      allow_(allow),
      maxClients_(maxClients),
      fanout_(fanout),
      settings_(std::move(settings)) {
  acceptor_.open(listen.protocol());
  // Set before the bind, which is when it counts: connections of an earlier run still in TIME_WAIT
  // could otherwise make the bind fail.
  acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(listen);
  acceptor_.listen();
  Accept();
}

void Server::Stop() {
  // Set before the acceptor closes: closing completes the pending accept with an error, and its
  // handler must find the flag or it would arm the retry timer.
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  for (const std::weak_ptr<Session>& weak : sessions_) {
    if (auto session = weak.lock()) session->Close();
  }
  sessions_.clear();
}

void Server::Accept() {
  acceptor_.async_accept(
      [this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket) {
        if (stopped_) return;
        if (ec) {
          if (settings_.log) settings_.log("accept: " + ec.message());
          // A lasting error would fail the next accept at once too; the pause keeps the loop from
          // spinning on it.
          retry_.expires_after(std::chrono::milliseconds(100));
          retry_.async_wait([this](const boost::system::error_code& e) {
            if (!e && !stopped_) Accept();
          });
          return;
        }
        Admit(std::move(socket));
        Accept();
      });
}

std::size_t Server::OpenSessions() {
  // Entries of destroyed sessions go first. A session already closed but kept alive by an
  // unfinished handler stays listed, yet is not counted against the limit.
  std::erase_if(sessions_, [](const std::weak_ptr<Session>& w) { return w.expired(); });
  return static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const auto& w) {
        const auto session = w.lock();
        return session && !session->Closed();
      }));
}

void Server::Admit(boost::asio::ip::tcp::socket socket) {
  boost::system::error_code error;
  // Fails when the peer has already gone; with no address to check, the connection is refused.
  const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
  const std::string who = error ? "a client" : net::EndpointText(peer);
  if (error || !allow_.Admits(peer.address())) {
    if (settings_.log) settings_.log(who + ": refused, not in the allow-list");
    socket.close(error);
    return;
  }
  // The newcomer is not counted yet, hence `>=`: with a limit of 2 and 2 open, the third is
  // refused.
  if (const std::size_t open = OpenSessions(); open >= maxClients_) {
    if (settings_.log) {
      settings_.log(who + ": refused, " + std::to_string(open) + " connections already");
    }
    // The reason fits any new connection's send buffer: written at once.
    std::string text;
    AppendError(
        "korlin-hub takes at most " + std::to_string(maxClients_) + " connections at a time",
        &text);
    boost::asio::write(socket, boost::asio::buffer(text), error);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
    socket.close(error);
    return;
  }
  socket.set_option(boost::asio::ip::tcp::no_delay(true), error);
  // The client's queue, not the kernel's buffer, holds what it has not
  // read: autotuned, the buffer could hold megabytes of frames.
  socket.set_option(boost::asio::socket_base::send_buffer_size(kSendBuffer), error);
  if (settings_.log) settings_.log(who + ": connected");
  // Start needs the shared pointer to exist: its handlers hold the session through
  // shared_from_this, which is why a weak entry in the list is enough.
  auto session = std::make_shared<Session>(std::move(socket), fanout_, settings_, who);
  sessions_.push_back(session);
  session->Start();
}

}  // namespace korlin::hub::socketcand
