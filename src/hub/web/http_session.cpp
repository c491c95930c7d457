// SPDX-License-Identifier: MIT

#include "hub/web/http_session.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

#include "hub/web/actions.h"

namespace korlin::hub::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::uint32_t kHeaderLimit = 8192;

}  // namespace

Response MakeResponse(unsigned status, std::string body, const char* type, unsigned version,
                      bool keepAlive) {
  Response response{static_cast<http::status>(status), version};
  response.set(http::field::server, "korlin-hub");
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Content-Security-Policy",
               "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
  response.keep_alive(keepAlive);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

HttpSession::HttpSession(boost::asio::ip::tcp::socket socket, Handler handle,
                         std::chrono::milliseconds idle)
    : stream_(std::move(socket)), handle_(std::move(handle)), idle_(idle) {}

void HttpSession::Start() { Read(); }

void HttpSession::Read() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  waiting_ = true;
  waitingSince_ = std::chrono::steady_clock::now();
  stream_.expires_after(idle_);
  http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->OnRead(ec); });
}

void HttpSession::OnRead(const beast::error_code& ec) {
  waiting_ = false;
  if (closed_) return;
  if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
      ec == boost::asio::error::connection_reset || ec == boost::asio::error::operation_aborted) {
    Close();
    return;
  }
  if (ec) {
    const std::string why =
        ec == http::error::body_limit
            ? "the body is longer than " + std::to_string(kBodyLimit) + " bytes"
        : ec == http::error::header_limit
            ? "the headers are longer than " + std::to_string(kHeaderLimit) + " bytes"
            : "malformed request: " + ec.message();
    Reply(MakeResponse(400, why + "\n", "text/plain; charset=utf-8", 11, false));
    return;
  }
  head_ = parser_->get().method() == http::verb::head;
  handle_(shared_from_this(), parser_->release());
}

void HttpSession::Reply(Response response) {
  if (closed_) return;
  response_.emplace(std::move(response));
  if (head_) response_->body().clear();  // its Content-Length stays
  serializer_.emplace(*response_);
  WriteSome();
}

void HttpSession::WriteSome() {
  // The time limit is for each piece, not the whole answer: a recording of
  // a hundred megabytes over a slow link takes minutes, and gets them while
  // the client reads.
  stream_.expires_after(idle_);
  http::async_write_some(stream_, *serializer_,
                         [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                           if (ec) {
                             self->Close();
                             return;
                           }
                           if (!self->serializer_->is_done()) {
                             self->WriteSome();
                             return;
                           }
                           const bool keepAlive = self->response_->keep_alive();
                           self->serializer_.reset();
                           self->response_.reset();
                           if (keepAlive) {
                             self->Read();
                           } else {
                             self->Close();
                           }
                         });
}

beast::tcp_stream HttpSession::Release() {
  closed_ = true;
  stream_.expires_never();
  return std::move(stream_);
}

void HttpSession::Close() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ignored;
  stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

}  // namespace korlin::hub::web
