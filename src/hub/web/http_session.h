// SPDX-License-Identifier: MIT
// One HTTP connection of the web view: reads one request at a time with
// Beast's parser (headers up to 8 KiB, a body up to kBodyLimit), hands it to
// the server, writes the answer, and reads the next while the client keeps
// the connection. A request that cannot be parsed, or whose body is too
// long, is answered 400 and the connection closed. A request must come
// whole within the idle time (30 s); an answer may take as long as it
// keeps moving, and is given up once the client has taken nothing of it
// for that long.
#ifndef KORLIN_HUB_WEB_HTTP_SESSION_H_
#define KORLIN_HUB_WEB_HTTP_SESSION_H_

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace korlin::hub::web {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // `handle` answers a request: with Reply, now or later (once), or by
  // taking the connection with Release (a WebSocket upgrade). The answer to
  // a HEAD goes without its body, whatever `handle` put in it.
  using Handler = std::function<void(const std::shared_ptr<HttpSession>&, Request&&)>;
  HttpSession(boost::asio::ip::tcp::socket socket, Handler handle,
              std::chrono::milliseconds idle = std::chrono::seconds(30));

  void Start();
  void Reply(Response response);
  // The connection, for a WebSocket; the session ends.
  boost::beast::tcp_stream Release();
  void Close();
  bool Closed() const { return closed_; }
  // Waiting for a request (the first, or the next on a kept connection), not
  // answering one; since when. A server that runs out of connections closes
  // the one that has waited longest.
  bool Waiting() const { return !closed_ && waiting_; }
  std::chrono::steady_clock::time_point WaitingSince() const { return waitingSince_; }

 private:
  void Read();
  void OnRead(const boost::beast::error_code& ec);
  void WriteSome();

  boost::beast::tcp_stream stream_;
  Handler handle_;
  const std::chrono::milliseconds idle_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::optional<Response> response_;
  std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>>
      serializer_;  // of response_, while it is written
  bool closed_ = false;
  bool head_ = false;  // the request being answered is a HEAD
  bool waiting_ = false;
  std::chrono::steady_clock::time_point waitingSince_;
};

// A small answer: `status`, a text or JSON body, and the headers every
// answer of the hub carries (no caching, no framing, no sniffing).
Response MakeResponse(unsigned status, std::string body, const char* type, unsigned version,
                      bool keepAlive);

}  // namespace korlin::hub::web

#endif  // KORLIN_HUB_WEB_HTTP_SESSION_H_
