// SPDX-License-Identifier: MIT

#include "hub/socketcand/beacon.h"

namespace korlin::hub::socketcand {
namespace {

constexpr auto kEvery = std::chrono::seconds(3);

// XML attribute text: the five special characters escaped.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string BeaconText(const std::string& host, const std::string& url,
                       const std::vector<std::string>& buses) {
  std::string text = "<CANBeacon name=\"" + Escaped(host) +
                     "\" type=\"adapter\" description=\"korlin-hub\"><URL>" + Escaped(url) +
                     "</URL>";
  for (const std::string& bus : buses) text += "<Bus name=\"" + Escaped(bus) + "\"/>";
  return text + "</CANBeacon>";
}

Beacon::Beacon(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& target,
               std::string text)
    : socket_(io, target.protocol()), timer_(io), target_(target), text_(std::move(text)) {
  socket_.set_option(boost::asio::socket_base::broadcast(true));
  Send();
}

void Beacon::Stop() {
  stopped_ = true;
  timer_.cancel();
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void Beacon::Send() {
  boost::system::error_code ignored;  // a network that is down now may be back in 3 s
  socket_.send_to(boost::asio::buffer(text_), target_, 0, ignored);
  timer_.expires_after(kEvery);
  // A handler already due when Stop cancels the timer still runs, unaborted.
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !stopped_) Send();
  });
}

}  // namespace korlin::hub::socketcand
