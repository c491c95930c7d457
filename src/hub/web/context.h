// SPDX-License-Identifier: MIT
// What the web front end's pieces share: the fan-out, the recording, the
// settings and the channels' names. Lives on the network loop's thread.
#ifndef KORLIN_HUB_WEB_CONTEXT_H_
#define KORLIN_HUB_WEB_CONTEXT_H_

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "hub/fanout/fanout.h"
#include "hub/fanout/recorder.h"
#include "hub/web/access.h"

namespace korlin::hub::web {

struct WebSettings {
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address("127.0.0.1"), 8642};
  std::string tokenFile;                       // the token from here; generated when empty
  std::vector<std::string> hostNames;          // names the Host header may use (besides addresses)
  std::chrono::milliseconds updateEvery{100};  // the live stream's pace: 10 updates a second
  std::size_t logLines = 250;                  // newest frames per update, at most
  std::size_t identifiers = 4096;              // identifier table rows per channel
  std::uint64_t recordLimit = 2'000'000;       // events a recording keeps
  std::size_t connections = 64;                // HTTP connections at once
  std::size_t liveViews = 16;                  // live streams at once
};

struct WebContext {
  FanOut& fanout;
  Recorder& recorder;
  const WebSettings& settings;
  std::vector<std::string> channelNames;  // by index
};

}  // namespace korlin::hub::web

#endif  // KORLIN_HUB_WEB_CONTEXT_H_
