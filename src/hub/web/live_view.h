// SPDX-License-Identifier: MIT
// One page's live stream (a WebSocket): a subscription of its own to every
// served channel, each into a TrafficDigest, and every `updateEvery` one
// JSON message of what changed: the adapters and channels, each channel's
// frames and bits, the newest frames that pass the page's filter, the
// identifiers seen, and events (status reports, losses and returns,
// channels started or stopped, sends refused). The next update is made
// only once the last is written and the page has said "taken" (the browser
// queues what arrives whatever its page keeps up with): the digests go on
// summing up, so a slow link or a busy page gets fewer, fuller updates,
// never a backlog.
//
// The page's sends and periodic sends go out through its own
// subscriptions (it sees them come back as sent frames); they end with it.
// Everything runs on the network loop's thread.
#ifndef KORLIN_HUB_WEB_LIVE_VIEW_H_
#define KORLIN_HUB_WEB_LIVE_VIEW_H_

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "hub/fanout/traffic_digest.h"
#include "hub/web/actions.h"
#include "hub/web/context.h"

namespace korlin::hub::web {

class LiveView : public std::enable_shared_from_this<LiveView> {
 public:
  LiveView(boost::beast::tcp_stream stream, WebContext& context, std::string session);
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  // Answers the WebSocket handshake of `request`, then streams.
  void Start(boost::beast::http::request<boost::beast::http::string_body> request);
  void Close();
  bool Closed() const { return closed_; }

  // The page's actions: the empty string when taken, the refusal otherwise.
  std::string Send(int channel, const CanFrame& frame);
  std::string AddJob(int channel, const CyclicJob& job);
  std::string StopJob(int channel, std::uint32_t canId, bool extended);
  // What the page's log lists, and whether it shows the identifier table
  // (whose rows then come every fifth update).
  void SetView(const Action& view);

 private:
  struct Tap {
    std::unique_ptr<TrafficDigest> digest;
    SubscriberId id = 0;
    bool listed = true;  // its frames go to the page's log
  };

  void Read();
  void Tick();
  void SendUpdate();
  void Subscribe(std::size_t channel);
  SubscriberId Sender(int channel, std::string* why);
  void Event(std::int64_t micros, const std::string& channel, const char* kind,
             const std::string& text);
  std::string Update();  // the next update's text
  void Write(std::string text);
  std::int64_t NowMicros() const;

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  WebContext& context_;
  const std::string session_;
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer input_;
  std::string output_;
  bool writing_ = false;
  bool awaitingTaken_ = false;  // an update the page has not taken yet
  bool tickMissed_ = false;     // a tick came while it waited
  bool closed_ = false;

  std::vector<Tap> taps_;
  DigestFilter filter_;
  bool rowsWanted_ = false;
  unsigned updates_ = 0;
  DigestTake take_;
  std::int64_t lastUpdate_ = 0;
  nlohmann::json events_ = nlohmann::json::array();
  std::uint64_t eventsSkipped_ = 0;
  // What the previous update saw, to tell of changes.
  std::vector<AdapterSnapshot> adapters_;
  std::vector<ChannelSnapshot> channels_;
};

}  // namespace korlin::hub::web

#endif  // KORLIN_HUB_WEB_LIVE_VIEW_H_
