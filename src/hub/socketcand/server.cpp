#include "hub/socketcand/server.h"

#include <algorithm>

namespace korlin::hub::socketcand {
namespace {

constexpr int kSendBuffer = 128 * 1024;  // bytes; the kernel doubles it

}  // namespace

Server::Server(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen,
               const net::AllowList& allow, FanOut& fanout, SessionSettings settings)
    : acceptor_(io), retry_(io), allow_(allow), fanout_(fanout), settings_(std::move(settings)) {
  acceptor_.open(listen.protocol());
  acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  acceptor_.bind(listen);
  acceptor_.listen();
  Accept();
}

void Server::Stop() {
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
          retry_.expires_after(std::chrono::milliseconds(100));
          retry_.async_wait([this](const boost::system::error_code& e) {
            if (!e && !stopped_) Accept();
          });
          return;
        }
        {
          boost::system::error_code peerError;
          const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(peerError);
          const std::string who = peerError ? "a client" : net::EndpointText(peer);
          if (peerError || !allow_.Admits(peer.address())) {
            if (settings_.log) settings_.log(who + ": refused, not in the allow-list");
            boost::system::error_code ignored;
            socket.close(ignored);
          } else {
            socket.set_option(boost::asio::ip::tcp::no_delay(true), peerError);
            // The client's queue, not the kernel's buffer, holds what it has not
            // read: autotuned, the buffer could hold megabytes of frames.
            socket.set_option(boost::asio::socket_base::send_buffer_size(kSendBuffer), peerError);
            if (settings_.log) settings_.log(who + ": connected");
            auto session = std::make_shared<Session>(std::move(socket), fanout_, settings_, who);
            std::erase_if(sessions_, [](const std::weak_ptr<Session>& w) { return w.expired(); });
            sessions_.push_back(session);
            session->Start();
          }
        }
        Accept();
      });
}

}  // namespace korlin::hub::socketcand
