// SPDX-License-Identifier: MIT
// The socketcand protocol's text, both ways: the client's byte stream cut
// into `< ... >` groups and parsed into commands (every word checked, so
// that nothing malformed reaches the bus), and the groups the hub sends.
// Pure functions: no sockets, no state beyond the reader's partial group.
#ifndef KORLIN_HUB_SOCKETCAND_PROTOCOL_H_
#define KORLIN_HUB_SOCKETCAND_PROTOCOL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hub/fanout/event.h"
#include "korlin.h"

namespace korlin::hub::socketcand {

// The longest group a client may send, '<' to '>'.
inline constexpr std::size_t kMaxGroup = 4096;
// The longest bus name `open` takes.
inline constexpr std::size_t kMaxBusName = 16;

// Cuts a byte stream into groups.
class GroupReader {
 public:
  struct Item {
    enum class Kind {
      kGroup,    // text: what stood between '<' and '>', without the brackets
      kTooLong,  // a group longer than kMaxGroup; skipped up to its '>'
      kGarbage,  // bytes other than whitespace outside a group (one item per run)
    };
    Kind kind;
    std::string text;
  };
  void Feed(const char* data, std::size_t size, std::vector<Item>* items);

 private:
  enum class State { kBetween, kGarbage, kInGroup, kSkipping };
  State state_ = State::kBetween;
  std::string group_;
};

struct Command {
  enum class Verb {
    kOpen,
    kRawMode,
    kBcmMode,
    kControlMode,
    kIsoTpMode,
    kEcho,
    kSend,         // also sendrtr: frame.isRemote
    kAdd,          // a cyclic job: frame, every `micros`
    kUpdate,       // frame
    kDelete,       // id, extended
    kFilter,       // micros (throttle), id, extended, mask (empty: every frame)
    kSubscribe,    // micros (throttle), id, extended
    kUnsubscribe,  // id, extended
    kStatistics,   // millis (0 stops)
    kOwnMessages,  // on: the hub's own extension, rawmode `< recv_own_msgs on|off >`
  };
  Verb verb = Verb::kEcho;
  std::string name;  // open
  CanFrame frame{};
  std::uint32_t id = 0;
  bool extended = false;
  std::uint64_t micros = 0;
  std::uint64_t millis = 0;
  std::vector<std::uint8_t> mask;
  bool on = false;
};

// Parses a group's text. False with `error` (the text of an error group)
// for an unknown command or a malformed argument.
bool ParseCommand(const std::string& text, Command* command, std::string* error);

// Groups the hub sends. The greeting and `ok` stand alone, exactly as
// clients compare them; every other group starts with a newline, so that a
// client that loses the character after the last complete group of each
// read (as python-can 4.1's does) loses only that newline when the read ends
// inside the next group, and a read that ends with a group leaves nothing
// behind it (python-can warns of whitespace left at the end of a read).
inline constexpr const char* kGreeting = "< hi >";
inline constexpr const char* kOk = "< ok >";
void AppendError(const std::string& text, std::string* out);
void AppendEcho(std::string* out);
// `< frame ... >`, `< rtr ... >` or, for a status report, `< error ... >`.
void AppendEvent(const Event& event, std::string* out);
void AppendStatistics(std::uint64_t rxBytes, std::uint64_t rxFrames, std::uint64_t txBytes,
                      std::uint64_t txFrames, std::uint64_t dropped, std::string* out);

}  // namespace korlin::hub::socketcand

#endif  // KORLIN_HUB_SOCKETCAND_PROTOCOL_H_
