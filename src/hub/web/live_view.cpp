// SPDX-License-Identifier: MIT

#include "hub/web/live_view.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "hub/web/state_json.h"
#include "tools/args.h"
#include "tools/report.h"

namespace korlin::hub::web {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Events kept for one update; the rest are counted.
constexpr std::size_t kEventLimit = 200;
// What the page may say on its stream (only "taken" is acted on).
constexpr std::size_t kInputLimit = 1024;
// What the page sends when it has taken an update in.
constexpr const char* kTaken = "taken";

// The update's two long lists (the log and the identifier rows), written
// straight as JSON arrays of numbers, booleans and hex strings: the bulk
// of every update, and far cheaper than a JSON value per field.
class JsonRows {
 public:
  void Row() {
    text_ += text_.empty() ? "[[" : "],[";
    first_ = true;
  }
  void Number(std::int64_t value) { Field(std::to_string(value)); }
  void Flag(bool value) { Field(value ? "true" : "false"); }
  void Hex(const std::string& digits) { Field("\"" + digits + "\""); }  // [0-9A-F] only
  std::string Text() const { return text_.empty() ? "[]" : text_ + "]]"; }

 private:
  void Field(const std::string& text) {
    if (!first_) text_ += ',';
    text_ += text;
    first_ = false;
  }
  std::string text_;
  bool first_ = true;
};

std::string DataHex(const CanFrame& frame) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  if (frame.isRemote) return text;
  const unsigned length = std::min(frame.length & 0x0F, 8);
  for (unsigned i = 0; i < length; ++i) {
    text += kDigits[frame.data[i] >> 4];
    text += kDigits[frame.data[i] & 0x0F];
  }
  return text;
}

}  // namespace

LiveView::LiveView(beast::tcp_stream stream, WebContext& context, std::string session)
    : ws_(std::move(stream)),
      context_(context),
      session_(std::move(session)),
      timer_(ws_.get_executor()) {
  taps_.resize(static_cast<std::size_t>(context_.fanout.ChannelCount()));
}

LiveView::~LiveView() { Close(); }

std::int64_t LiveView::NowMicros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void LiveView::Start(beast::http::request<beast::http::string_body> request) {
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(kInputLimit);
  ws_.async_accept(request, [self = shared_from_this()](const beast::error_code& ec) {
    if (ec) {
      self->Close();
      return;
    }
    for (std::size_t c = 0; c < self->taps_.size(); ++c) self->Subscribe(c);
    self->adapters_ = self->context_.fanout.Adapters();
    for (int c = 0; c < self->context_.fanout.ChannelCount(); ++c) {
      self->channels_.push_back(self->context_.fanout.Channel(c));
    }
    self->lastUpdate_ = self->NowMicros();
    bool readOnly = true;
    for (const ChannelSnapshot& c : self->channels_) readOnly = readOnly && c.settings.readOnly;
    nlohmann::json rates = nlohmann::json::array();
    std::string names = tools::BitRateNames();
    for (std::size_t at = 0; at < names.size();) {
      std::size_t end = names.find(' ', at);
      if (end == std::string::npos) end = names.size();
      rates.push_back(names.substr(at, end - at));
      at = end + 1;
    }
    nlohmann::json hello = {{"type", "hello"},
                            {"session", self->session_},
                            {"readOnly", readOnly},
                            {"bitrates", rates},
                            {"updateMs", self->context_.settings.updateEvery.count()},
                            {"logLines", self->context_.settings.logLines}};
    self->Write(JsonText(hello));
    self->Read();
    self->Tick();
  });
}

void LiveView::Close() {
  if (closed_) return;
  closed_ = true;
  timer_.cancel();
  for (Tap& t : taps_) {
    if (t.id != 0) context_.fanout.Unsubscribe(t.id);
    t.id = 0;
  }
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both,
                                                 ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

void LiveView::Read() {
  ws_.async_read(input_, [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
    if (ec) {
      self->Close();
      return;
    }
    const bool taken = beast::buffers_to_string(self->input_.data()) == kTaken;
    self->input_.clear();
    if (taken && self->awaitingTaken_) {
      self->awaitingTaken_ = false;
      if (self->tickMissed_) self->SendUpdate();
    }
    self->Read();
  });
}

void LiveView::Subscribe(std::size_t channel) {
  Tap& tap = taps_[channel];
  if (tap.id != 0) context_.fanout.Unsubscribe(tap.id);
  tap.id = 0;
  tap.digest =
      std::make_unique<TrafficDigest>(context_.settings.logLines, context_.settings.identifiers);
  tap.digest->SetFilter(filter_);
  SubscribeOptions options;
  options.ownMessages = true;  // the page's own sends are in its log
  std::string why;
  tap.id = context_.fanout.Subscribe(static_cast<int>(channel), tap.digest.get(), options, &why);
}

SubscriberId LiveView::Sender(int channel, std::string* why) {
  if (channel < 0 || static_cast<std::size_t>(channel) >= taps_.size()) {
    *why = "no such channel";
    return 0;
  }
  const SubscriberId id = taps_[static_cast<std::size_t>(channel)].id;
  if (id == 0)
    *why = context_.channelNames[static_cast<std::size_t>(channel)] + " is not available";
  return id;
}

std::string LiveView::Send(int channel, const CanFrame& frame) {
  std::string why;
  const SubscriberId id = Sender(channel, &why);
  if (id == 0) return why;
  const SendResult result = context_.fanout.Send(id, &frame, 1);
  return result.queued == 1 ? "" : result.refusal;
}

std::string LiveView::AddJob(int channel, const CyclicJob& job) {
  std::string why;
  const SubscriberId id = Sender(channel, &why);
  if (id == 0) return why;
  return context_.fanout.AddJob(id, job, &why) ? "" : why;
}

std::string LiveView::StopJob(int channel, std::uint32_t canId, bool extended) {
  std::string why;
  const SubscriberId id = Sender(channel, &why);
  if (id == 0) return why;
  return context_.fanout.DeleteJob(id, canId, extended) ? ""
                                                        : "no periodic send of that identifier";
}

void LiveView::SetView(const Action& view) {
  if (view.idFilter) filter_.identifiers = *view.idFilter;
  if (view.direction) filter_.direction = *view.direction;
  if (view.identifiers) rowsWanted_ = *view.identifiers;
  for (std::size_t c = 0; c < taps_.size(); ++c) {
    if (view.channels) {
      const std::vector<int>& listed = *view.channels;
      taps_[c].listed = listed.empty() || std::find(listed.begin(), listed.end(),
                                                    static_cast<int>(c)) != listed.end();
    }
    if (taps_[c].digest) taps_[c].digest->SetFilter(filter_);
  }
}

void LiveView::Event(std::int64_t micros, const std::string& channel, const char* kind,
                     const std::string& text) {
  if (events_.size() >= kEventLimit) {
    ++eventsSkipped_;
    return;
  }
  events_.push_back({{"t", micros}, {"channel", channel}, {"kind", kind}, {"text", text}});
}

void LiveView::Tick() {
  if (closed_) return;
  SendUpdate();
  timer_.expires_after(context_.settings.updateEvery);
  timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
    if (!ec) self->Tick();
  });
}

void LiveView::SendUpdate() {
  if (writing_ || awaitingTaken_) {
    tickMissed_ = true;
    return;
  }
  tickMissed_ = false;
  awaitingTaken_ = true;
  Write(Update());
}

std::string LiveView::Update() {
  const std::int64_t now = NowMicros();
  FanOut& fanout = context_.fanout;

  const std::vector<AdapterSnapshot> adapters = fanout.Adapters();
  for (std::size_t i = 0; i < adapters.size() && i < adapters_.size(); ++i) {
    const AdapterSnapshot& was = adapters_[i];
    const AdapterSnapshot& is = adapters[i];
    const std::string name = "adapter " + std::to_string(is.device);
    if (was.present && (!is.present || is.returns != was.returns)) {
      Event(now, "", "adapter", name + " was lost (unplugged, or it stopped answering)");
    }
    if (is.present && (!was.present || is.returns != was.returns)) {
      Event(now, "", "adapter", name + (is.returns > 0 ? " is back" : " is open"));
    }
  }
  adapters_ = adapters;

  nlohmann::json channels = nlohmann::json::array();
  nlohmann::json traffic = nlohmann::json::array();
  JsonRows log;
  JsonRows rows;
  std::uint64_t skipped = 0, unlisted = 0;
  std::vector<korlin::hub::Event> latest;
  const bool takeRows = rowsWanted_ && updates_++ % 5 == 0;
  for (std::size_t c = 0; c < taps_.size(); ++c) {
    const ChannelSnapshot snapshot = fanout.Channel(static_cast<int>(c));
    const std::string& name = snapshot.name;
    if (c < channels_.size() && channels_[c].started != snapshot.started && snapshot.available &&
        channels_[c].available) {
      Event(now, name, "channel", name + (snapshot.started ? " started" : " stopped"));
    }
    if (c < channels_.size()) channels_[c] = snapshot;
    channels.push_back(ChannelJson(snapshot));

    Tap& tap = taps_[c];
    if (tap.id == 0 || !tap.digest) {
      if (snapshot.available) Subscribe(c);
      traffic.push_back({{"frames", 0}, {"bits", 0}});
      continue;
    }
    tap.digest->Take(&take_, takeRows);
    traffic.push_back({{"frames", take_.frames}, {"bits", take_.bits}});
    unlisted += take_.unlisted;
    if (tap.listed) {
      latest.insert(latest.end(), take_.latest.begin(), take_.latest.end());
      skipped += take_.skipped;
    }
    for (const IdentifierRow& r : take_.rows) {
      rows.Row();
      rows.Number(static_cast<std::int64_t>(c));
      rows.Number(r.canId);
      rows.Flag(r.extended);
      rows.Number(static_cast<std::int64_t>(r.count));
      rows.Number(r.firstMicros);
      rows.Number(r.lastMicros);
      rows.Number(std::min(r.last.length & 0x0F, 8));
      rows.Flag(r.last.isRemote != 0);
      rows.Hex(DataHex(r.last));
      rows.Number(r.changed);
    }
    for (const korlin::hub::Event& s : take_.statusReports) {
      Event(s.micros, name, "status", name + ": " + tools::StatusFrameText(s.frame));
    }
    if (take_.statusSkipped > 0) {
      Event(now, name, "status", std::to_string(take_.statusSkipped) + " more status reports");
    }
    for (const SendOutcome& o : take_.refusals) {
      Event(now, name, "refused",
            name + ": " + std::to_string(o.refused) + (o.job ? " periodic" : "") +
                " frame(s) refused: " + o.reason);
    }
    if (take_.ended) {
      Event(now, name, "channel", name + ": " + *take_.ended);
      context_.fanout.Unsubscribe(tap.id);
      tap.id = 0;  // again once it is available
    }
  }
  std::sort(
      latest.begin(), latest.end(),
      [](const korlin::hub::Event& a, const korlin::hub::Event& b) { return a.micros < b.micros; });
  const std::size_t keep = std::min(latest.size(), context_.settings.logLines);
  skipped += latest.size() - keep;
  for (std::size_t i = latest.size() - keep; i < latest.size(); ++i) {
    const korlin::hub::Event& e = latest[i];
    log.Row();
    log.Number(e.micros);
    log.Number(e.channel);
    log.Number(e.origin != 0 ? 1 : 0);
    log.Number(e.frame.canId);
    log.Flag(e.frame.isExtended != 0);
    log.Flag(e.frame.isRemote != 0);
    log.Number(std::min(e.frame.length & 0x0F, 8));
    log.Hex(DataHex(e.frame));
  }

  nlohmann::json update = {{"type", "update"},
                           {"now", now},
                           {"interval", now - lastUpdate_},
                           {"adapters", AdaptersJson(adapters)},
                           {"channels", channels},
                           {"recording", RecordingJson(context_.recorder.Status())},
                           {"traffic", traffic},
                           {"skipped", skipped},
                           {"unlisted", unlisted},
                           {"events", events_},
                           {"eventsSkipped", eventsSkipped_}};
  lastUpdate_ = now;
  events_ = nlohmann::json::array();
  eventsSkipped_ = 0;
  std::string text = JsonText(update);
  text.pop_back();  // the object's closing brace: the two lists go before it
  return text + ",\"log\":" + log.Text() + ",\"ids\":" + rows.Text() + "}";
}

void LiveView::Write(std::string text) {
  output_ = std::move(text);
  writing_ = true;
  ws_.text(true);
  ws_.async_write(boost::asio::buffer(output_),
                  [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                    self->writing_ = false;
                    if (ec) self->Close();
                  });
}

}  // namespace korlin::hub::web
