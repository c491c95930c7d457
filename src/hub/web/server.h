// SPDX-License-Identifier: MIT
// The web front end: serves the page (built into the binary), the page's
// live stream (/api/live, a WebSocket), the hub's state (/api/state), the
// page's actions (POST /api/<action>, see actions.h), and the recording
// (/api/recording.log, /api/recording.pcap). Every request passes the
// AccessPolicy first; a read-only channel refuses sends and changes here,
// before the fan-out. All of it on the network loop's thread; what waits
// for an adapter goes to the Worker.
#ifndef KORLIN_HUB_WEB_SERVER_H_
#define KORLIN_HUB_WEB_SERVER_H_

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hub/fanout/fanout.h"
#include "hub/fanout/recorder.h"
#include "hub/web/access.h"
#include "hub/web/actions.h"
#include "hub/web/context.h"
#include "hub/web/http_session.h"
#include "hub/web/live_view.h"
#include "hub/web/worker.h"

namespace korlin::hub::web {

class Server {
 public:
  // Throws boost::system::system_error when it cannot listen, and
  // std::runtime_error when the token file cannot be used.
  Server(boost::asio::io_context& io, const WebSettings& settings, FanOut& fanout,
         std::function<void(const std::string&)> log);
  ~Server();

  boost::asio::ip::tcp::endpoint Local() const { return acceptor_.local_endpoint(); }
  // Where to point a browser: with ?token=... when one is needed.
  std::string Url() const;
  // Stops accepting, ends every connection and the recording.
  void Stop();

 private:
  void Accept();
  void DropClosedSessions();
  // Room for one more HTTP connection, if need be by closing another.
  bool MakeRoom();
  void Maintain();
  void Handle(const std::shared_ptr<HttpSession>& session, Request&& request);
  void Act(const std::shared_ptr<HttpSession>& session, const Request& request,
           const Action& action);
  void Download(const std::shared_ptr<HttpSession>& session, const Request& request,
                Recorder::Format format);
  std::shared_ptr<LiveView> ViewOf(const std::string& session);
  void Log(const std::string& text) const;

  const WebSettings settings_;
  std::function<void(const std::string&)> log_;
  Recorder recorder_;
  WebContext context_;
  AccessPolicy access_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retry_;     // after a failed accept (no descriptors left)
  boost::asio::steady_timer maintain_;  // the recording's subscriptions, the lists below
  Worker worker_;
  std::vector<std::weak_ptr<HttpSession>> sessions_;
  std::map<std::string, std::weak_ptr<LiveView>> views_;  // by session id
  bool stopped_ = false;
};

// The token: the first line of `path` (at least 16 characters), or a new
// one when `path` is empty. Throws std::runtime_error.
std::string LoadToken(const std::string& path);

}  // namespace korlin::hub::web

#endif  // KORLIN_HUB_WEB_SERVER_H_
