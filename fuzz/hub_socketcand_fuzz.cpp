// SPDX-License-Identifier: MIT
// korlin-hub's socketcand input: whatever a client sends, cut into groups at
// the places the input's first bytes choose, parsed, and what parses turned
// back into text and run through the BCM rules. Nothing may crash, read out
// of bounds or hang; every group the reader keeps is shorter than its limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hub/socketcand/bcm_rules.h"
#include "hub/socketcand/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korlin::hub;
  using namespace korlin::hub::socketcand;
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 64;  // reads of this size
  const char* text = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;
  GroupReader reader;
  std::vector<GroupReader::Item> items;
  for (std::size_t at = 0; at < length; at += piece) {
    reader.Feed(text + at, std::min(piece, length - at), &items);
  }
  BcmRules rules;
  std::string out;
  std::int64_t now = 0;
  for (const GroupReader::Item& item : items) {
    if (item.text.size() >= kMaxGroup) __builtin_trap();
    Command command;
    std::string error;
    if (!ParseCommand(item.text, &command, &error)) {
      AppendError(error, &out);
      continue;
    }
    Event event;
    event.frame = command.frame;
    event.micros = now;
    AppendEvent(event, &out);
    if (command.verb == Command::Verb::kFilter || command.verb == Command::Verb::kSubscribe) {
      rules.Set(command.id, command.extended, command.micros, command.mask);
    }
    rules.Offer(event, now);
    now += 1000;
    std::vector<Event> due;
    rules.TakeDue(now, &due);
  }
  return 0;
}
