// SPDX-License-Identifier: MIT
// korlin-hub's web view on whatever a client sends: the first byte picks an
// action (past the table, the input up to its first newline is the name, as
// any path after /api/ gives it) and the rest is its body; a refusal goes
// into JSON as the server answers it. The same input, cut at newlines, is
// a request's Host, Origin, Authorization, Cookie and target for the access
// policy. Nothing may crash or throw; whatever is admitted passed the Host
// check, and with a token asked for, carried it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "hub/web/access.h"
#include "hub/web/actions.h"
#include "hub/web/state_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korlin::hub::web;
  if (size < 1) return 0;
  static const char* const kActions[] = {"send", "job", "job-stop", "view", "channel", "record"};
  static const std::vector<std::string> kChannels = {"korlin0.0", "korlin0.1"};
  const std::uint8_t choice = data[0];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string name;
  std::string body = input;
  if (choice < std::size(kActions)) {
    name = kActions[choice];
  } else {
    const std::size_t newline = input.find('\n');
    name = input.substr(0, newline);
    body = newline == std::string::npos ? std::string() : input.substr(newline + 1);
  }
  Action action;
  std::string error;
  if (!ParseAction(name, body, kChannels, &action, &error)) {
    if (error.empty()) __builtin_trap();  // a refusal always says why
    JsonText({{"error", error}});
  } else if (action.channel >= static_cast<int>(kChannels.size())) {
    __builtin_trap();
  }

  std::vector<std::string> lines(5);
  std::size_t at = 0;
  for (std::string& line : lines) {
    if (at > input.size()) break;
    const std::size_t end = std::min(input.find('\n', at), input.size());
    line = input.substr(at, end - at);
    at = end + 1;
  }
  RequestFacts request;
  request.host = lines[0];
  request.origin = lines[1];
  request.authorization = lines[2];
  request.cookie = lines[3];
  request.queryToken = QueryValue(lines[4], "token");
  request.acts = (choice & 0x10) != 0;
  AccessSettings settings;
  settings.loopbackOnly = (choice & 0x20) != 0;
  settings.token = (choice & 0x40) != 0 ? "0123456789abcdef0123456789abcdef" : "";
  settings.hostNames = {"rig.local"};
  settings.port = 8642;
  const AccessPolicy policy(settings);
  const Verdict verdict = policy.Check(request);
  if (verdict.status == 0 && !settings.token.empty() && request.queryToken != settings.token &&
      request.authorization != "Bearer " + settings.token &&
      request.cookie.find("korlin_hub_8642=" + settings.token) == std::string::npos) {
    __builtin_trap();  // admitted without the token
  }
  JsonText({{"error", verdict.message}});
  return 0;
}
