// SPDX-License-Identifier: MIT

#include "hub/web/server.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "hub/net/address_rules.h"
#include "hub/web/assets.h"
#include "hub/web/state_json.h"

namespace korlin::hub::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json";
constexpr std::size_t kWorkerJobs = 8;

// `name`: a field, or the text of a header Beast has no field for.
template <typename Name>
std::string Header(const Request& request, Name name) {
  const auto it = request.find(name);
  return it == request.end() ? std::string() : std::string(it->value());
}

Response JsonAnswer(const Request& request, unsigned status, const nlohmann::json& body) {
  return MakeResponse(status, JsonText(body) + "\n", kJson, request.version(),
                      request.keep_alive());
}

Response Refusal(const Request& request, unsigned status, const std::string& why) {
  return JsonAnswer(request, status, {{"error", why}});
}

AccessSettings AccessFor(const WebSettings& settings, const std::string& token) {
  AccessSettings access;
  access.loopbackOnly = net::IsLoopback(settings.listen.address());
  access.token = token;
  access.hostNames = settings.hostNames;
  access.port = settings.listen.port();
  return access;
}

std::vector<std::string> ChannelNames(const FanOut& fanout) {
  std::vector<std::string> names;
  for (int i = 0; i < fanout.ChannelCount(); ++i) names.push_back(fanout.Channel(i).name);
  return names;
}

}  // namespace

std::string LoadToken(const std::string& path) {
  if (path.empty()) return NewToken();
  std::ifstream in(path);
  std::string token;
  if (!in || !std::getline(in, token)) throw std::runtime_error(path + " cannot be read");
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.size() < 16)
    throw std::runtime_error(path + ": the token is shorter than 16 characters");
  for (const char c : token) {
    if (c <= ' ' || c > '~' || c == ';' || c == ',') {
      throw std::runtime_error(path +
                               ": the token has a character other than letters, digits and "
                               "punctuation");
    }
  }
  return token;
}

Server::Server(boost::asio::io_context& io, const WebSettings& settings, FanOut& fanout,
               std::function<void(const std::string&)> log)
    : settings_(settings),
      log_(std::move(log)),
      recorder_(fanout, settings_.recordLimit),
      context_{fanout, recorder_, settings_, ChannelNames(fanout)},
      access_(AccessFor(settings_,
                        net::IsLoopback(settings_.listen.address()) && settings_.tokenFile.empty()
                            ? std::string()
                            : LoadToken(settings_.tokenFile))),
      acceptor_(io, settings_.listen),
      retry_(io),
      maintain_(io),
      worker_(io, kWorkerJobs) {
  Accept();
  Maintain();
}

Server::~Server() { Stop(); }

void Server::Log(const std::string& text) const {
  if (log_) log_("web: " + text);
}

std::string Server::Url() const {
  boost::asio::ip::tcp::endpoint local = Local();
  if (local.address().is_unspecified()) {
    local.address(local.address().is_v6()
                      ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                      : boost::asio::ip::address_v4::loopback());
  }
  std::string url = "http://" + net::EndpointText(local) + "/";
  if (access_.TokenRequired()) url += "?token=" + QueryEscaped(access_.Token());
  return url;
}

void Server::Stop() {
  if (stopped_) return;
  stopped_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  retry_.cancel();
  maintain_.cancel();
  worker_.Stop();
  for (auto& weak : sessions_) {
    if (auto s = weak.lock()) s->Close();
  }
  for (auto& [id, weak] : views_) {
    if (auto v = weak.lock()) v->Close();
  }
  sessions_.clear();
  views_.clear();
  recorder_.Stop();
}

void Server::Maintain() {
  recorder_.Maintain();
  DropClosedSessions();
  std::erase_if(views_, [](const auto& entry) {
    const auto v = entry.second.lock();
    return !v || v->Closed();
  });
  maintain_.expires_after(std::chrono::seconds(1));
  // A handler already due when Stop cancels the timer still runs, unaborted.
  maintain_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !stopped_) Maintain();
  });
}

void Server::DropClosedSessions() {
  std::erase_if(sessions_, [](const std::weak_ptr<HttpSession>& w) {
    const auto s = w.lock();
    return !s || s->Closed();
  });
}

bool Server::MakeRoom() {
  DropClosedSessions();
  if (sessions_.size() < settings_.connections) return true;
  // Connections that send their requests a byte at a time (or not at all)
  // could otherwise hold every place, with no token needed, and shut out
  // everyone: the one that has waited longest for its request gives way. A
  // client that asks at once is answered long before it would be the one.
  std::shared_ptr<HttpSession> longest;
  for (const auto& weak : sessions_) {
    const auto s = weak.lock();
    if (s && s->Waiting() && (!longest || s->WaitingSince() < longest->WaitingSince())) {
      longest = s;
    }
  }
  if (!longest) return false;  // every one is being answered
  longest->Close();
  DropClosedSessions();
  return true;
}

void Server::Accept() {
  acceptor_.async_accept([this](const boost::system::error_code& ec,
                                boost::asio::ip::tcp::socket socket) {
    if (stopped_) return;
    if (ec) {
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](const boost::system::error_code& e) {
        if (!e && !stopped_) Accept();
      });
      return;
    }
    if (!MakeRoom()) {
      boost::system::error_code ignored;
      socket.close(ignored);  // the client may come back once others are done
    } else {
      auto session = std::make_shared<HttpSession>(
          std::move(socket),
          [this](const std::shared_ptr<HttpSession>& s, Request&& r) { Handle(s, std::move(r)); });
      sessions_.push_back(session);
      session->Start();
    }
    Accept();
  });
}

std::shared_ptr<LiveView> Server::ViewOf(const std::string& session) {
  const auto it = views_.find(session);
  if (it == views_.end()) return nullptr;
  auto view = it->second.lock();
  return view && !view->Closed() ? view : nullptr;
}

void Server::Handle(const std::shared_ptr<HttpSession>& session, Request&& request) {
  const std::string target(request.target());
  const std::string path = TargetPath(target);
  const bool upgrade = beast::websocket::is_upgrade(request);
  RequestFacts facts;
  facts.host = Header(request, http::field::host);
  facts.origin = Header(request, http::field::origin);
  facts.authorization = Header(request, http::field::authorization);
  facts.cookie = Header(request, http::field::cookie);
  facts.queryToken = QueryValue(target, "token");
  facts.fetchSite = Header(request, beast::string_view("Sec-Fetch-Site"));
  facts.acts = upgrade || request.method() != http::verb::get;
  facts.api = path.rfind("/api/", 0) == 0;
  const Verdict verdict = access_.Check(facts);
  if (verdict.status != 0) {
    Response answer =
        MakeResponse(verdict.status, verdict.message + "\n", kText, request.version(), false);
    if (verdict.status == 401) answer.set(http::field::www_authenticate, "Bearer");
    session->Reply(std::move(answer));
    return;
  }

  if (path == "/api/live") {
    if (!upgrade) return session->Reply(Refusal(request, 400, "the live stream is a WebSocket"));
    std::erase_if(views_, [](const auto& e) { return e.second.expired(); });
    if (views_.size() >= settings_.liveViews) {
      return session->Reply(Refusal(request, 503, "too many live views are open"));
    }
    std::string id = NewToken();
    auto view = std::make_shared<LiveView>(session->Release(), context_, id);
    views_[id] = view;
    view->Start(std::move(request));
    return;
  }
  if (path.rfind("/api/", 0) == 0 && request.method() == http::verb::post) {
    const std::string type = Header(request, http::field::content_type);
    if (type.rfind(kJson, 0) != 0) {
      return session->Reply(Refusal(request, 400, "send the body as application/json"));
    }
    Action action;
    std::string why;
    if (!ParseAction(path.substr(5), request.body(), context_.channelNames, &action, &why)) {
      return session->Reply(Refusal(request, 400, why));
    }
    return Act(session, request, action);
  }
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    return session->Reply(Refusal(request, 405, "use GET, or POST for an action"));
  }
  if (path == "/api/state") {
    nlohmann::json channels = nlohmann::json::array();
    for (int c = 0; c < context_.fanout.ChannelCount(); ++c) {
      channels.push_back(ChannelJson(context_.fanout.Channel(c)));
    }
    return session->Reply(JsonAnswer(request, 200,
                                     {{"adapters", AdaptersJson(context_.fanout.Adapters())},
                                      {"channels", channels},
                                      {"recording", RecordingJson(recorder_.Status())}}));
  }
  if (path == "/api/recording.log")
    return Download(session, request, Recorder::Format::kCandumpLog);
  if (path == "/api/recording.pcap") return Download(session, request, Recorder::Format::kPcap);

  const Asset* asset = FindAsset(path == "/" ? "/index.html" : path);
  if (asset == nullptr) return session->Reply(Refusal(request, 404, path + ": not found"));
  if (!facts.queryToken.empty()) {
    // The token came in the address: it goes into the page's cookie, and
    // the address bar loses it.
    Response answer = MakeResponse(303, "", kText, request.version(), request.keep_alive());
    answer.set(http::field::location, path);
    answer.set(http::field::set_cookie, access_.SetCookie());
    return session->Reply(std::move(answer));
  }
  session->Reply(MakeResponse(200, std::string(asset->data, asset->size), asset->type,
                              request.version(), request.keep_alive()));
}

void Server::Act(const std::shared_ptr<HttpSession>& session, const Request& request,
                 const Action& action) {
  using K = Action::Kind;
  const auto ok = [&](nlohmann::json body = nlohmann::json::object()) {
    body["ok"] = true;
    session->Reply(JsonAnswer(request, 200, body));
  };
  const auto refuse = [&](unsigned status, const std::string& why) {
    session->Reply(Refusal(request, status, why));
  };
  ChannelSnapshot channel;
  if (action.channel >= 0) {
    channel = context_.fanout.Channel(action.channel);
    const bool changes = action.kind != K::kView;
    if (changes && channel.settings.readOnly) return refuse(403, channel.name + " is read-only");
  }
  std::shared_ptr<LiveView> view;
  if (action.kind == K::kSend || action.kind == K::kAddJob || action.kind == K::kStopJob ||
      action.kind == K::kView) {
    view = ViewOf(action.session);
    if (!view) return refuse(400, "session: no live stream of that name is open");
  }
  std::string why;
  switch (action.kind) {
    case K::kSend:
      why = view->Send(action.channel, action.frame);
      return why.empty() ? ok() : refuse(409, why);
    case K::kAddJob: {
      CyclicJob job;
      job.periodMicros = action.periodMicros;
      job.frame = action.frame;
      job.count = action.count;
      why = view->AddJob(action.channel, job);
      return why.empty() ? ok() : refuse(409, why);
    }
    case K::kStopJob:
      why = view->StopJob(action.channel, action.canId, action.extended);
      return why.empty() ? ok() : refuse(409, why);
    case K::kView:
      view->SetView(action);
      return ok();
    case K::kRecord:
      action.start ? recorder_.Start() : recorder_.Stop();
      Log(std::string("recording ") + (action.start ? "started" : "stopped"));
      return ok({{"recording", RecordingJson(recorder_.Status())}});
    case K::kChannel: {
      if (!channel.settings.configurable) {
        return refuse(403,
                      channel.name + " may not be stopped or re-timed here (not configurable)");
      }
      tools::ChannelSetup setup = channel.settings.setup;
      if (action.timing) setup.timing = *action.timing;
      if (action.listenOnly) setup.listenOnly = *action.listenOnly;
      auto result = std::make_shared<std::string>();
      FanOut& fanout = context_.fanout;
      const int index = action.channel;
      const bool start = action.start;
      auto answer = std::make_shared<Request>(request);
      const bool queued = worker_.Run(
          [&fanout, index, start, setup, result] {
            *result = start ? fanout.StartChannel(index, setup) : fanout.StopChannel(index);
          },
          [this, session, answer, result, name = channel.name, start] {
            if (result->empty()) {
              Log(name + (start ? " started" : " stopped") + " from the web view");
              session->Reply(JsonAnswer(*answer, 200, {{"ok", true}}));
            } else {
              session->Reply(Refusal(*answer, 409, *result));
            }
          });
      if (!queued) refuse(503, "channel changes are waiting already; try again");
      return;
    }
  }
}

void Server::Download(const std::shared_ptr<HttpSession>& session, const Request& request,
                      Recorder::Format format) {
  struct Written {
    bool ok = false;
    std::string text;
    std::string error;
  };
  auto written = std::make_shared<Written>();
  auto answer = std::make_shared<Request>(request);
  const bool pcap = format == Recorder::Format::kPcap;
  const bool queued = worker_.Run(
      [this, written, format] {
        written->ok = recorder_.Export(format, &written->text, &written->error);
      },
      [this, session, answer, written, pcap] {
        if (!written->ok) {
          Log("a recording cannot be written out: " + written->error);
          session->Reply(
              Refusal(*answer, 500, "the recording cannot be written out here: " + written->error));
          return;
        }
        Response r = MakeResponse(200, std::move(written->text),
                                  pcap ? "application/vnd.tcpdump.pcap" : "text/plain",
                                  answer->version(), answer->keep_alive());
        r.set(http::field::content_disposition, pcap ? "attachment; filename=\"korlin-hub.pcap\""
                                                     : "attachment; filename=\"korlin-hub.log\"");
        session->Reply(std::move(r));
      });
  if (!queued) session->Reply(Refusal(request, 503, "the worker is busy; try again"));
}

}  // namespace korlin::hub::web
