// SPDX-License-Identifier: MIT
// The web view's pieces: the traffic digest (what a view takes at each
// look), the access policy (token, Host, Origin), the page's actions (a
// table of bodies refused with their message), and one HTTP connection on
// loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "hub/fanout/traffic_digest.h"
#include "hub/web/access.h"
#include "hub/web/actions.h"
#include "hub/web/http_session.h"
#include "hub/web/state_json.h"

namespace korlin::hub {
namespace {

// Builds a data frame; origin 0 stands for a received frame, any other for one a subscriber sent.
// The data must fit the frame's array, as the copy does not check it.
Event Frame(std::uint32_t id, std::initializer_list<std::uint8_t> data, std::int64_t micros,
            SubscriberId origin = 0, bool extended = false) {
  Event e;
  e.micros = micros;
  e.origin = origin;
  e.frame.canId = id;
  e.frame.isExtended = extended;
  e.frame.length = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), e.frame.data);
  return e;
}

TEST(TrafficDigest, MarksTheBytesThatChangedSinceThePreviousTake) {
  // The first number bounds the list of latest frames, the second the table of identifiers.
  TrafficDigest digest(16, 16);
  const Event first[] = {Frame(0x123, {1, 2, 3}, 10), Frame(0x123, {1, 9, 3}, 20)};
  digest.Deliver(first, 2);
  DigestTake take;
  digest.Take(&take);
  ASSERT_EQ(take.rows.size(), 1u);
  EXPECT_EQ(take.rows[0].count, 2u);
  // Bit n stands for data byte n. Byte 1 went from 2 to 9 between the two frames of this first
  // take, so bit 1 is set.
  EXPECT_EQ(take.rows[0].changed, 0b010);
  EXPECT_EQ(take.rows[0].firstMicros, 10);
  EXPECT_EQ(take.rows[0].lastMicros, 20);
  EXPECT_EQ(take.frames, 2u);
  // Each standard frame counts 47 bits plus 8 for each of its 3 data bytes: 71, and 142 for both.
  EXPECT_EQ(take.bits, 2u * (47 + 24));

  // The same data again: seen, nothing changed; a longer frame marks its new byte.
  const Event again[] = {Frame(0x123, {1, 9, 3}, 30), Frame(0x123, {1, 9, 3, 4}, 40)};
  digest.Deliver(again, 1);
  digest.Take(&take);
  ASSERT_EQ(take.rows.size(), 1u);
  EXPECT_EQ(take.rows[0].changed, 0);
  digest.Deliver(again + 1, 1);
  digest.Take(&take);
  EXPECT_EQ(take.rows[0].changed, 0b1000);
  // A row's count runs on across takes (2 + 1 + 1), while take.frames starts again at each one, as
  // the empty take below shows.
  EXPECT_EQ(take.rows[0].count, 4u);

  digest.Take(&take);  // nothing came
  EXPECT_TRUE(take.rows.empty());
  EXPECT_EQ(take.frames, 0u);
}

TEST(TrafficDigest, KeepsTheNewestFramesAndCountsTheSkipped) {
  // Room for three frames: of the five, 0x100 and 0x101 are pushed out and counted as skipped.
  TrafficDigest digest(3, 16);
  std::vector<Event> events;
  for (int i = 0; i < 5; ++i) events.push_back(Frame(0x100 + i, {}, i));
  digest.Deliver(events.data(), events.size());
  DigestTake take;
  digest.Take(&take);
  ASSERT_EQ(take.latest.size(), 3u);
  EXPECT_EQ(take.latest.front().frame.canId, 0x102u);
  EXPECT_EQ(take.latest.back().frame.canId, 0x104u);
  EXPECT_EQ(take.skipped, 2u);
}

TEST(TrafficDigest, BoundsTheIdentifierTableAndFiltersTheList) {
  // The table holds just two identifiers, so the third and fourth distinct ones find it full. The
  // list has room for every event here, so only the filter shortens it.
  TrafficDigest digest(16, 2);
  DigestFilter filter;
  filter.identifiers = tools::ParseReceiveFilter("100:7FF", "filter").frames;
  filter.direction = DigestFilter::Direction::kReceived;
  digest.SetFilter(filter);
  // Origin 7 makes the second event a sent frame, which the direction filter must keep off the
  // list.
  const Event events[] = {Frame(0x100, {}, 1), Frame(0x100, {}, 2, /*origin=*/7),
                          Frame(0x101, {}, 3), Frame(0x102, {}, 4),
                          Frame(0x100, {}, 5, 0, /*extended=*/true)};
  digest.Deliver(events, 5);
  DigestTake take;
  digest.Take(&take);
  // 0x100 received, standard and extended (the mask leaves the format open, as
  // candump's does), not the one sent.
  ASSERT_EQ(take.latest.size(), 2u);
  EXPECT_EQ(take.latest[0].micros, 1);
  EXPECT_EQ(take.latest[1].micros, 5);
  // The filter narrows the list only: 0x101 fails it and still has a row. Standard and extended
  // 100 are separate identifiers to the table.
  EXPECT_EQ(take.rows.size(), 2u);  // 100 and 101; 102 and extended 100 beyond the table
  EXPECT_EQ(take.unlisted, 2u);
}

TEST(TrafficDigest, PassesOnStatusReportsRefusalsAndTheEnd) {
  TrafficDigest digest(16, 16);
  Event status;
  status.kind = Event::Kind::kStatus;
  digest.Deliver(&status, 1);
  // This outcome has one sent and none refused, so it must not appear among the refusals; the next
  // one, with two refused, must.
  digest.Sent(SendOutcome{0, 1, 0, false, ""});  // went out: nothing to say
  digest.Sent(SendOutcome{0, 0, 2, false, "korlin0.0 is stopped"});
  digest.Ended("adapter 0 was unplugged");
  DigestTake take;
  digest.Take(&take);
  EXPECT_EQ(take.statusReports.size(), 1u);
  // A status report is not traffic and leaves the frame count alone.
  EXPECT_EQ(take.frames, 0u);
  ASSERT_EQ(take.refusals.size(), 1u);
  EXPECT_EQ(take.refusals[0].reason, "korlin0.0 is stopped");
  ASSERT_TRUE(take.ended.has_value());
}

TEST(FrameBits, CountsTheFrameWithoutStuffBits) {
  CanFrame f{};
  EXPECT_EQ(FrameBits(f), 47u);
  f.length = 8;
  // Eight data bytes add 64 bits to the 47 of an empty standard frame.
  EXPECT_EQ(FrameBits(f), 111u);
  f.isRemote = 1;
  // The length is still 8, but a remote frame carries no data, so the count falls back to 47.
  EXPECT_EQ(FrameBits(f), 47u);
  f.isExtended = 1;
  // The extended format adds 20 bits: 18 more of identifier and two of control.
  EXPECT_EQ(FrameBits(f), 67u);
}

}  // namespace

namespace web {
namespace {

// ParseBitRate yields a pair of timing registers, not a number, so this checks the way back from
// the registers to the rate.
TEST(BitsPerSecond, ReadsTheTimingRegisters) {
  EXPECT_DOUBLE_EQ(BitsPerSecond(tools::ParseBitRate("500k")), 500000);
  EXPECT_DOUBLE_EQ(BitsPerSecond(tools::ParseBitRate("1M")), 1000000);
  EXPECT_DOUBLE_EQ(BitsPerSecond(tools::ParseBitRate("10k")), 10000);
}

// Puts together what the policy looks at in a request. Whatever a case leaves out stays empty,
// which stands for a header that was not sent; acts marks a request that changes something.
RequestFacts R(std::string host, std::string origin = "", std::string authorization = "",
               std::string cookie = "", std::string query = "", bool acts = false) {
  RequestFacts r;
  r.host = std::move(host);
  r.origin = std::move(origin);
  r.authorization = std::move(authorization);
  r.cookie = std::move(cookie);
  r.queryToken = std::move(query);
  r.acts = acts;
  return r;
}

// r with a browser's Sec-Fetch-Site header, for the hub's API or its page.
RequestFacts Fetched(RequestFacts r, std::string fetchSite, bool api = true) {
  r.fetchSite = std::move(fetchSite);
  r.api = api;
  return r;
}

struct AccessCase {
  const char* name;
  bool loopbackOnly;
  const char* token;
  RequestFacts request;
  // 0 for admitted, otherwise the HTTP status of the refusal: 401 for a missing or wrong token,
  // 403 for a Host, Origin or fetch site that is not accepted.
  unsigned status;
};

// Host is checked even on loopback, because a foreign name can be made to resolve to 127.0.0.1.
// Origin counts only for requests that act. Sec-Fetch-Site counts for the API but not for the
// page: "cross-site" and "same-site" are refused, while "none" and an absent header pass, so that
// the address bar and plain programs still work.
TEST(AccessPolicy, AdmitsOnlyThisHubsPageWithItsToken) {
  const std::string t = "0123456789abcdef0123456789abcdef";
  const AccessCase cases[] = {
      {"loopback, no token", true, "", R("127.0.0.1:8642"), 0},
      {"loopback by name", true, "", R("localhost:8642"), 0},
      {"IPv6 loopback", true, "", R("[::1]:8642"), 0},
      {"a rebound name", true, "", R("attacker.example:8642"), 403},
      {"another address on loopback", true, "", R("192.168.1.5:8642"), 403},
      {"no Host at all", true, "", R(""), 403},
      {"a given name", false, "x", R("rig.local:8642", "", "Bearer x"), 0},
      {"same origin acts", true, "", R("127.0.0.1:8642", "http://127.0.0.1:8642", "", "", "", true),
       0},
      {"another origin acts", true, "",
       R("127.0.0.1:8642", "http://evil.example", "", "", "", true), 403},
      {"origin null acts", true, "", R("127.0.0.1:8642", "null", "", "", "", true), 403},
      {"another origin only reads", true, "", R("127.0.0.1:8642", "http://evil.example"), 0},
      {"remote without token", false, t.c_str(), R("10.0.0.2:8642"), 401},
      {"remote, wrong token", false, t.c_str(), R("10.0.0.2:8642", "", "Bearer nope"), 401},
      {"remote, bearer", false, t.c_str(), R("10.0.0.2:8642", "", "Bearer " + t), 0},
      {"remote, query", false, t.c_str(), R("10.0.0.2:8642", "", "", "", t), 0},
      {"remote, cookie", false, t.c_str(), R("10.0.0.2:8642", "", "", "a=b; korlin_hub_8642=" + t),
       0},
      {"remote, another hub's cookie", false, t.c_str(),
       R("10.0.0.2:8642", "", "", "korlin_hub_9000=" + t), 401},
      {"remote, token one short", false, t.c_str(), R("10.0.0.2:8642", "", "", "", t.substr(1)),
       401},
      {"another site's page reads the API", true, "", Fetched(R("127.0.0.1:8642"), "cross-site"),
       403},
      {"a page of this machine's other port reads the API", true, "",
       Fetched(R("127.0.0.1:8642"), "same-site"), 403},
      {"the hub's own page reads the API", true, "", Fetched(R("127.0.0.1:8642"), "same-origin"),
       0},
      {"the address bar reads the API", true, "", Fetched(R("127.0.0.1:8642"), "none"), 0},
      {"a program without fetch headers reads the API", true, "", Fetched(R("127.0.0.1:8642"), ""),
       0},
      {"another site's page loads the page itself", true, "",
       Fetched(R("127.0.0.1:8642"), "cross-site", /*api=*/false), 0},
  };
  for (const AccessCase& c : cases) {
    AccessSettings settings;
    settings.loopbackOnly = c.loopbackOnly;
    settings.token = c.token;
    settings.hostNames = {"rig.local"};
    // The port is part of the cookie's name, korlin_hub_8642. Browsers do not keep cookies apart
    // by port, so without it two hubs on one host would overwrite each other's token.
    settings.port = 8642;
    EXPECT_EQ(AccessPolicy(settings).Check(c.request).status, c.status) << c.name;
  }
}

TEST(Query, FindsAndDecodesAValueAndEscapesOne) {
  EXPECT_EQ(QueryValue("/?a=1&token=ab%20c", "token"), "ab c");
  // The name must match as a whole: "tokens" is not "token". A missing value reads as an empty
  // string.
  EXPECT_EQ(QueryValue("/?tokens=1", "token"), "");
  EXPECT_EQ(QueryValue("/", "token"), "");
  EXPECT_EQ(TargetPath("/api/state?x=1"), "/api/state");
  // Characters that would end or split a query value, plus a literal "%41" that must come back as
  // written and not as "A", and a "+" that must not turn into a space.
  const std::string odd = "a+b&c#d%41 e=f?g/h~-._";
  EXPECT_EQ(QueryValue("/?token=" + QueryEscaped(odd), "token"), odd);
}

struct ActionCase {
  const char* name;
  const char* body;
  const char* message;  // part of the refusal
};

TEST(ParseAction, RefusesBadBodiesWithTheirReason) {
  // A channel is given as an index into these names or as one of them, so with two names index 2
  // is already out of range.
  const std::vector<std::string> names = {"korlin0.0", "korlin1.0"};
  const ActionCase sends[] = {
      {"not JSON", "{\"session\":", "not JSON"},
      {"not an object", "[1,2]", "not a JSON object"},
      {"missing frame", R"({"session":"s","channel":0})", "frame: missing"},
      {"unknown field", R"({"session":"s","channel":0,"frame":"123#","x":1})",
       "'x' is not a field"},
      {"channel out of range", R"({"session":"s","channel":2,"frame":"123#"})", "not a channel"},
      {"channel by unknown name", R"({"session":"s","channel":"can0","frame":"123#"})",
       "not a channel"},
      {"frame a number", R"({"session":"s","channel":0,"frame":123})", "give a string"},
      {"two id digits", R"({"session":"s","channel":0,"frame":"12#00"})", "3 (standard) or 8"},
      {"id too large", R"({"session":"s","channel":0,"frame":"800#00"})", "800"},
      {"nine bytes", R"({"session":"s","channel":0,"frame":"123#000102030405060708"})", "123#"},
      {"odd digits", R"({"session":"s","channel":0,"frame":"123#ABC"})", "123#ABC"},
      {"not hex", R"({"session":"s","channel":0,"frame":"123#ZZ"})", "123#ZZ"},
  };
  // Apart from the first two, which are no objects at all, each body is well formed but for the
  // field under test, so the message can only come from that field.
  for (const ActionCase& c : sends) {
    Action action;
    std::string error;
    EXPECT_FALSE(ParseAction("send", c.body, names, &action, &error)) << c.name;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
  }
  // These name their action case by case, since it is passed beside the body and decides which
  // fields are allowed: "bitrate" is fine with start and refused with stop.
  const struct {
    const char* action;
    ActionCase c;
  } others[] = {
      {"job",
       {"period zero", R"({"session":"s","channel":0,"frame":"123#","period_ms":0})", "period_ms"}},
      {"job",
       {"period negative", R"({"session":"s","channel":0,"frame":"123#","period_ms":-5})",
        "period_ms"}},
      {"job",
       {"period a string", R"({"session":"s","channel":0,"frame":"123#","period_ms":"5"})",
        "period_ms"}},
      {"job-stop", {"stop id of 4 digits", R"({"session":"s","channel":0,"id":"1234"})", "id:"}},
      {"view", {"bad filter", R"({"session":"s","filter":"12G:7FF"})", "filter"}},
      {"view", {"bad direction", R"({"session":"s","direction":"up"})", "direction"}},
      {"channel",
       {"bad bit rate", R"({"channel":0,"action":"start","bitrate":"3k"})", "bitrate: '3k'"}},
      {"channel",
       {"rate with stop", R"({"channel":0,"action":"stop","bitrate":"500k"})", "only with start"}},
      {"channel", {"bad action", R"({"channel":0,"action":"reboot"})", "start or stop"}},
      {"record", {"bad action", R"({"action":1})", "give a string"}},
      {"reboot", {"unknown action", R"({})", "not an action"}},
  };
  for (const auto& o : others) {
    Action action;
    std::string error;
    EXPECT_FALSE(ParseAction(o.action, o.c.body, names, &action, &error)) << o.c.name;
    EXPECT_NE(error.find(o.c.message), std::string::npos) << o.c.name << ": " << error;
  }
}

TEST(ParseAction, ReadsGoodBodies) {
  const std::vector<std::string> names = {"korlin0.0", "korlin1.0"};
  Action a;
  std::string error;
  ASSERT_TRUE(ParseAction("send", R"({"session":"s","channel":"korlin1.0","frame":"1FFFFFFF#R"})",
                          names, &a, &error))
      << error;
  // The name is resolved to its index in names: "korlin1.0" is the second entry, so 1.
  EXPECT_EQ(a.channel, 1);
  // Eight identifier digits make the frame extended, and R after the # makes it a remote frame.
  EXPECT_TRUE(a.frame.isExtended && a.frame.isRemote);
  ASSERT_TRUE(
      ParseAction("job", R"({"session":"s","channel":0,"frame":"123#01","period_ms":20,"count":5})",
                  names, &a, &error));
  // The page gives milliseconds and the action holds microseconds: 20 * 1000.
  EXPECT_EQ(a.periodMicros, 20000u);
  EXPECT_EQ(a.count, 5u);
  ASSERT_TRUE(ParseAction("channel",
                          R"({"channel":0,"action":"start","bitrate":"250k","listen_only":true})",
                          names, &a, &error));
  // The rate arrives as timing registers and is optional, so its presence is checked as well.
  EXPECT_TRUE(a.start && a.timing.has_value() && *a.listenOnly);
  ASSERT_TRUE(ParseAction("view",
                          R"({"session":"s","filter":"123:7FF","direction":"tx","channels":[1]})",
                          names, &a, &error));
  EXPECT_EQ(a.direction, DigestFilter::Direction::kSent);
  EXPECT_EQ(a.channels, std::vector<int>{1});
  EXPECT_EQ(a.idFilter->size(), 1u);
  // The body had a "filter" but no field for this one, so it stays unset.
  EXPECT_FALSE(a.identifiers.has_value());
}

// The idle time must limit a stalled connection, not the length of an answer. The hub sends 1 MiB
// to a client that takes at most 16 KiB every 10 ms, so at least 64 reads and about 640 ms, over
// twice the 300 ms allowed for idling. The whole body must still arrive.
TEST(HttpSession, AnAnswerTakesLongerThanTheIdleTimeWhileTheClientReads) {
  using boost::asio::ip::tcp;
  using namespace std::chrono_literals;
  constexpr auto kIdle = 300ms;
  const std::string body(1 << 20, 'x');
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one; the client asks the acceptor for it.
  tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::shared_ptr<HttpSession> session;
  acceptor.async_accept([&](const boost::system::error_code& ec, tcp::socket socket) {
    // An ASSERT inside the lambda leaves only the lambda, not the test.
    ASSERT_FALSE(ec) << ec.message();
    // Small buffers, so that the answer goes only as fast as the client reads.
    socket.set_option(boost::asio::socket_base::send_buffer_size(16384));
    session = std::make_shared<HttpSession>(
        std::move(socket),
        [&](const std::shared_ptr<HttpSession>& s, Request&& request) {
          s->Reply(MakeResponse(200, body, "text/plain", request.version(), false));
        },
        kIdle);
    session->Start();
  });
  // The accept is queued before this thread starts, since run() returns at once when there is no
  // work. The thread is needed because the client below uses blocking calls.
  std::thread loop([&] { io.run(); });

  boost::asio::io_context clientIo;
  tcp::socket client(clientIo);
  client.open(tcp::v4());
  // Set between open and connect, because TCP settles its window scaling during the handshake. A
  // large buffer would swallow the answer and hide the slow reader.
  client.set_option(boost::asio::socket_base::receive_buffer_size(16384));
  client.connect(acceptor.local_endpoint());
  boost::asio::write(client, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  const auto start = std::chrono::steady_clock::now();
  std::string received;
  boost::system::error_code ec;
  // The loop ends with the read error that the closing connection brings, so the hub must close
  // after this answer.
  while (!ec) {  // a slow link: 16 KiB every 10 ms at most
    char chunk[16384];
    // A failed read returns 0, so the last pass appends nothing.
    received.append(chunk, client.read_some(boost::asio::buffer(chunk), ec));
    std::this_thread::sleep_for(10ms);
  }
  // run() returns once the session has no work left. Joining here also keeps io, session and body
  // alive for as long as the thread uses them.
  loop.join();
  // Proves that the transfer did outlast the idle time; had it been faster, the size check below
  // would show nothing about the timer.
  EXPECT_GT(std::chrono::steady_clock::now() - start, kIdle);
  const std::size_t head = received.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  // What follows the header and its 4-byte blank-line mark must be the whole body, so an answer
  // cut off midway fails here.
  EXPECT_EQ(received.size() - head - 4, body.size());
}

}  // namespace
}  // namespace web
}  // namespace korlin::hub
