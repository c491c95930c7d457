// SPDX-License-Identifier: MIT
// What the page asks of the hub, read from the JSON body of a POST to
// /api/<name>. Everything is checked here, before anything reaches the
// fan-out: a body that is not a JSON object, a field that is unknown, of the
// wrong type or out of range, a frame that cansend would not take. The
// refusal is one line for the 400 answer, naming the field at fault.
//
//   send          {session, channel, frame: "123#DEADBEEF"}
//   job           {session, channel, frame, period_ms, count (0: no end)}
//   job-stop      {session, channel, id: "123"}
//   view          {session, filter: "123:7FF,...", direction: "rx"|"tx"|"both", channels: [0, 1],
//                  identifiers: true|false (the table's rows wanted)}; each field optional
//   channel       {channel, action: "start"|"stop", bitrate: "250k", listen_only}
//   record        {action: "start"|"stop"}
//
// `channel` is the channel's index or its name ("korlin0.1"); `session` the
// live stream's, as its first message gave it.
#ifndef KORLIN_HUB_WEB_ACTIONS_H_
#define KORLIN_HUB_WEB_ACTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hub/fanout/traffic_digest.h"
#include "korlin.h"
#include "tools/args.h"
#include "tools/frame_filter.h"

namespace korlin::hub::web {

// A body longer than this is refused before it is read.
inline constexpr std::size_t kBodyLimit = 4096;
// The shortest period of a periodic send, and the most frames one may send.
inline constexpr std::uint64_t kShortestPeriodMs = 1;
inline constexpr std::uint64_t kLongestPeriodMs = 3600 * 1000;

struct Action {
  enum class Kind { kSend, kAddJob, kStopJob, kView, kChannel, kRecord };
  Kind kind = Kind::kSend;
  std::string session;
  int channel = -1;
  CanFrame frame{};                // send, job
  std::uint64_t periodMicros = 0;  // job
  std::uint64_t count = 0;         // job
  std::uint32_t canId = 0;         // job-stop
  bool extended = false;           // job-stop
  // view: what is given changes, the rest stays
  std::optional<std::vector<tools::FrameFilter>> idFilter;
  std::optional<DigestFilter::Direction> direction;
  std::optional<std::vector<int>> channels;  // listed in the log; empty: all
  std::optional<bool> identifiers;
  bool start = false;                      // channel, record
  std::optional<tools::BusTiming> timing;  // channel start
  std::optional<bool> listenOnly;          // channel start
};

// `name` is the path after /api/; `channelNames` the fan-out's channels by
// index. False with `error` for anything refused.
bool ParseAction(const std::string& name, const std::string& body,
                 const std::vector<std::string>& channelNames, Action* action, std::string* error);

}  // namespace korlin::hub::web

#endif  // KORLIN_HUB_WEB_ACTIONS_H_
