// SPDX-License-Identifier: MIT

#include "hub/web/actions.h"

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "tools/can_text.h"
#include "tools/frame_filter.h"

namespace korlin::hub::web {
namespace {

using Json = nlohmann::json;

// Turns an action's name and JSON body into a filled Action, or into an error text for the client.
// ParseAction picks the form by name, parses the body and hands both to Read, which checks the
// field names against the form before it converts a value. The helpers report a bad value by
// throwing Refused, which ParseAction catches and returns as false with the message. Errors of the
// tools' parsers are caught where they arise and turned into Refused. After a refusal the Action
// may be partly filled and must not be used.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The two sets together are all the fields a body may have; one outside them is refused. Read
// fetches required fields without asking whether they exist.
struct Form {
  const char* name;
  Action::Kind kind;
  std::set<std::string> required;
  std::set<std::string> optional;
};

// A new action needs a row here and a case in Read. Moving a field from required to optional also
// needs a `contains` check there, because `at` throws on a missing key.
const Form kForms[] = {
    {"send", Action::Kind::kSend, {"session", "channel", "frame"}, {}},
    {"job", Action::Kind::kAddJob, {"session", "channel", "frame", "period_ms"}, {"count"}},
    {"job-stop", Action::Kind::kStopJob, {"session", "channel", "id"}, {}},
    {"view", Action::Kind::kView, {"session"}, {"filter", "direction", "channels", "identifiers"}},
    {"channel", Action::Kind::kChannel, {"channel", "action"}, {"bitrate", "listen_only"}},
    {"record", Action::Kind::kRecord, {"action"}, {}},
};

// The field must exist: for a missing one `at` throws a JSON exception, which ParseAction does not
// catch. The reference points into the body and is valid only as long as that is.
const std::string& Text(const Json& body, const char* field) {
  const Json& value = body.at(field);
  if (!value.is_string()) throw Refused(std::string(field) + ": give a string");
  return value.get_ref<const std::string&>();
}

std::uint64_t Whole(const Json& body, const char* field, std::uint64_t least, std::uint64_t most) {
  const Json& value = body.at(field);
  // The sign is tested before the unsigned reads, where -1 would turn into 18446744073709551615. A
  // number written as 2.0 is not an integer to the JSON library and is refused.
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
      value.get<std::uint64_t>() < least || value.get<std::uint64_t>() > most) {
    throw Refused(std::string(field) + ": give a whole number from " + std::to_string(least) +
                  " to " + std::to_string(most));
  }
  return value.get<std::uint64_t>();
}

// Takes an index or a name. Digits in a string are a name: 1 is the second channel, "1" only a
// channel called that. With duplicate names the first wins.
int ChannelOf(const Json& value, const std::vector<std::string>& names) {
  if (value.is_number_integer()) {
    const std::int64_t index = value.get<std::int64_t>();
    if (index >= 0 && index < static_cast<std::int64_t>(names.size()))
      return static_cast<int>(index);
  } else if (value.is_string()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == value.get<std::string>()) return static_cast<int>(i);
    }
  }
  throw Refused("channel: not a channel this hub serves");
}

CanFrame FrameOf(const std::string& text) {
  // Checked before parsing, so the parser never sees more than 64 characters.
  if (text.size() > 64) throw Refused("frame: too long for a CAN frame");
  try {
    return tools::ParseFrameText(text, "frame");
  } catch (const tools::UsageError& e) {
    throw Refused(e.what());
  }
}

// No value means the field was not given, which the caller can tell from an explicit false.
std::optional<bool> Flag(const Json& body, const char* field) {
  if (!body.contains(field)) return std::nullopt;
  if (!body.at(field).is_boolean()) throw Refused(std::string(field) + ": give true or false");
  return body.at(field).get<bool>();
}

bool StartOrStop(const Json& body) {
  const std::string& action = Text(body, "action");
  if (action != "start" && action != "stop") throw Refused("action: give start or stop");
  return action == "start";
}

void Read(const Form& form, const Json& body, const std::vector<std::string>& names,
          Action* action) {
  // Unknown fields are refused rather than ignored, so a misspelt optional field does not pass
  // unnoticed with its setting lost.
  for (const auto& [key, value] : body.items()) {
    if (form.required.count(key) == 0 && form.optional.count(key) == 0) {
      throw Refused("'" + key + "' is not a field of " + form.name);
    }
  }
  for (const std::string& key : form.required) {
    if (!body.contains(key)) throw Refused(key + ": missing");
  }
  action->kind = form.kind;
  if (body.contains("session")) action->session = Text(body, "session");
  if (body.contains("channel")) action->channel = ChannelOf(body.at("channel"), names);
  if (body.contains("frame")) action->frame = FrameOf(Text(body, "frame"));
  switch (form.kind) {
    case Action::Kind::kSend:
      return;
    case Action::Kind::kAddJob:
      // The range is checked in milliseconds before the conversion: 20 becomes 20000 microseconds.
      action->periodMicros = Whole(body, "period_ms", kShortestPeriodMs, kLongestPeriodMs) * 1000;
      // At most 2^30 = 1073741824. Without the field the Action keeps its default count.
      if (body.contains("count")) action->count = Whole(body, "count", 0, 1u << 30);
      return;
    case Action::Kind::kStopJob: {
      const std::string& id = Text(body, "id");
      // The number of digits, not the value, selects the identifier's kind: "7FF" is a standard
      // one, "000007FF" an extended one with the same number. "800" is refused, as three digits
      // reach only 7FF.
      if ((id.size() != 3 && id.size() != 8) || !tools::ParseHexIdentifier(id, &action->canId) ||
          action->canId > (id.size() == 3 ? 0x7FFu : 0x1FFFFFFFu)) {
        throw Refused("id: 3 hexadecimal digits (up to 7FF) or 8 (up to 1FFFFFFF)");
      }
      action->extended = id.size() == 8;
      return;
    }
    case Action::Kind::kView: {
      if (body.contains("filter")) {
        const std::string& filter = Text(body, "filter");
        if (filter.size() > 512) throw Refused("filter: too long");
        // Set before the text is looked at: an empty string gives an empty filter, while a missing
        // field leaves none set. The two stay distinguishable for whoever applies the view.
        action->idFilter.emplace();
        if (!filter.empty()) {
          try {
            const tools::ReceiveFilter parsed = tools::ParseReceiveFilter(filter, "filter");
            if (parsed.errorMask)
              throw Refused("filter: the log lists frames; #ERRMASK is not for it");
            action->idFilter = parsed.frames;
          } catch (const tools::UsageError& e) {
            throw Refused(e.what());
          }
        }
      }
      if (body.contains("direction")) {
        const std::string& d = Text(body, "direction");
        using D = DigestFilter::Direction;
        if (d == "rx") {
          action->direction = D::kReceived;
        } else if (d == "tx") {
          action->direction = D::kSent;
        } else if (d == "both") {
          action->direction = D::kBoth;
        } else {
          throw Refused("direction: give rx, tx or both");
        }
      }
      if (body.contains("channels")) {
        const Json& list = body.at("channels");
        // A list longer than the hub's channels would have to repeat one, so its length is bounded
        // before the entries are converted.
        if (!list.is_array() || list.size() > names.size()) {
          throw Refused("channels: give a list of channels");
        }
        // An empty list is thus kept as a given, empty choice, different from a missing field.
        action->channels.emplace();
        for (const Json& c : list) action->channels->push_back(ChannelOf(c, names));
      }
      action->identifiers = Flag(body, "identifiers");
      return;
    }
    case Action::Kind::kChannel:
      action->start = StartOrStop(body);
      // A stop has no use for these settings, so they are refused instead of being dropped
      // silently.
      if (!action->start && (body.contains("bitrate") || body.contains("listen_only"))) {
        throw Refused("bitrate and listen_only: only with start");
      }
      if (body.contains("bitrate")) {
        const std::string& rate = Text(body, "bitrate");
        try {
          action->timing = tools::ParseBitRate(rate);
        } catch (const tools::UsageError&) {
          throw Refused("bitrate: '" + rate + "' is not one of " + tools::BitRateNames());
        }
      }
      action->listenOnly = Flag(body, "listen_only");
      return;
    case Action::Kind::kRecord:
      action->start = StartOrStop(body);
      return;
  }
}

}  // namespace

bool ParseAction(const std::string& name, const std::string& body,
                 const std::vector<std::string>& channelNames, Action* action, std::string* error) {
  const Form* form = nullptr;
  for (const Form& f : kForms) {
    if (name == f.name) form = &f;
  }
  if (form == nullptr) {
    *error = "'" + name + "' is not an action of this hub";
    return false;
  }
  // With exceptions off, malformed text gives a discarded value, tested next, instead of a throw
  // that the handler below would not catch.
  const Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    *error = "the body is not JSON";
    return false;
  }
  // Valid JSON such as a list or a number stops here, because Read looks its fields up by key,
  // which works only on an object.
  if (!parsed.is_object()) {
    *error = "the body is not a JSON object";
    return false;
  }
  try {
    *action = Action{};
    Read(*form, parsed, channelNames, action);
  } catch (const Refused& e) {
    *error = e.what();
    return false;
  }
  return true;
}

}  // namespace korlin::hub::web
