// SPDX-License-Identifier: MIT
// korlin-hub's command line and configuration file. The file holds the same
// options, one a line without the dashes (`channel 0.0:500k listen-only`,
// `allow 192.168.7.0/24`), # starts a comment; its lines come before the
// command line's.
#ifndef KORLIN_HUB_DAEMON_OPTIONS_H_
#define KORLIN_HUB_DAEMON_OPTIONS_H_

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hub/fanout/fanout.h"
#include "hub/net/address_rules.h"
#include "hub/web/context.h"

namespace korlin::hub {

extern const char* const kUsage;

inline constexpr unsigned short kSocketcandPort = 29536;

struct HubOptions {
  FanOutSettings fanout;
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"),
                                        kSocketcandPort};
  net::AllowList allow;
  bool beacon = false;
  boost::asio::ip::udp::endpoint beaconTo{boost::asio::ip::address_v4::broadcast(), 42000};
  std::size_t queue = 16384;
  std::size_t maxClients = 64;
  std::optional<web::WebSettings> web;  // --web: the web view
  bool help = false;
  bool version = false;
};

// Wrong options: one line naming the option at fault; exit status 2.
class OptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

HubOptions ParseOptions(const std::vector<std::string>& args);

// "D.C[:RATE] [bitrate RATE] [btr B0,B1] [acceptance CODE:MASK] [listen-only]
// [read-only] [configurable]", over the given defaults.
ChannelSettings ParseChannelArgument(const std::string& argument, const ChannelSettings& defaults);

}  // namespace korlin::hub

#endif  // KORLIN_HUB_DAEMON_OPTIONS_H_
