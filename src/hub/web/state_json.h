// SPDX-License-Identifier: MIT
// The hub's state as the page reads it: adapters with their board
// information, channels with their settings, controller state and counters,
// and the recording. For the live stream and GET /api/state.
#ifndef KORLIN_HUB_WEB_STATE_JSON_H_
#define KORLIN_HUB_WEB_STATE_JSON_H_

#include <nlohmann/json.hpp>

#include "hub/fanout/fanout.h"
#include "hub/fanout/recorder.h"
#include "tools/args.h"

namespace korlin::hub::web {

// The bit rate of an SJA1000 timing at 16 MHz, in bits per second.
double BitsPerSecond(const tools::BusTiming& timing);

nlohmann::json AdaptersJson(const std::vector<AdapterSnapshot>& adapters);
nlohmann::json ChannelJson(const ChannelSnapshot& channel);
nlohmann::json RecordingJson(const RecordingStatus& status);

// The text of `value` for the wire. Strings may hold bytes that are not
// UTF-8 (a request's path echoed in its refusal, an operating system's
// error text in its own code page): each becomes U+FFFD, where nlohmann's
// dump would throw on the network loop and end the hub.
std::string JsonText(const nlohmann::json& value);

}  // namespace korlin::hub::web

#endif  // KORLIN_HUB_WEB_STATE_JSON_H_
