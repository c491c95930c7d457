// SPDX-License-Identifier: MIT

#include "hub/socketcand/protocol.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "tools/error_frame.h"

namespace korlin::hub::socketcand {
namespace {

// Converts between the client's text and commands, and between hub events and text. Feed cuts
// incoming bytes into groups and keeps a partial one for the next call; ParseCommand splits a
// group into words, looks up the verb in kGrammar and runs that row's function, which checks and
// stores the arguments through Parser. The first failed check writes the error text and ends the
// parse, so a Command may be half filled and counts only when the result is true. The public
// Append functions each add one whole group to the end of the caller's string.
constexpr char kBefore = '\n';  // before every group but the greeting and ok

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to `digits` hexadecimal digits.
bool ParseHex(const std::string& word, std::size_t digits, std::uint32_t* value) {
  // Callers pass at most 8 digits, which is what fits in 32 bits without losing the top ones in
  // the shift.
  if (word.empty() || word.size() > digits) return false;
  std::uint32_t v = 0;
  for (const char c : word) {
    const int h = HexValue(c);
    if (h < 0) return false;
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  *value = v;
  return true;
}

// Decimal digits, at most `most`.
bool ParseDecimal(const std::string& word, std::uint64_t most, std::uint64_t* value) {
  // The largest 19-digit number is below 2^64, so v cannot wrap before it is compared with `most`.
  if (word.empty() || word.size() > 19) return false;
  std::uint64_t v = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > most) return false;
  *value = v;
  return true;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (IsSpace(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Printable for an error group: no brackets, no control characters, short.
std::string Quoted(const std::string& word) {
  // Cutting at 32 characters keeps the error group short however long the client's word was.
  std::string text;
  for (const char c : word.substr(0, 32)) {
    text += (c > ' ' && c < 0x7F && c != '<' && c != '>') ? c : '?';
  }
  return "'" + text + (word.size() > 32 ? "...'" : "'");
}

// Checks and converts the arguments of one command by word index: the verb is word 0, the first
// argument word 1. There must be at least one word, since Verb reads it unchecked. Each check
// returns false through Fail, so a row can chain checks with && and the first failure's message is
// the one that stays.
class Parser {
 public:
  Parser(std::vector<std::string> words, std::string* error)
      : words_(std::move(words)), error_(error) {}

  const std::string& Verb() const { return words_[0]; }

  bool Count(std::size_t count) {
    // The count includes the verb, which the message subtracts again.
    if (words_.size() == count) return true;
    return Fail(Verb() + " takes " + std::to_string(count - 1) + " argument" +
                (count == 2 ? "" : "s") + ", not " + std::to_string(words_.size() - 1));
  }

  bool Id(std::size_t at, std::uint32_t* id, bool* extended) {
    if (!Have(at, "an identifier")) return false;
    const std::string& word = words_[at];
    if (!ParseHex(word, 8, id)) {
      return Fail("identifier " + Quoted(word) + ": 1 to 8 hexadecimal digits");
    }
    // Eight hexadecimal digits can hold 32 bits, but a CAN identifier has 29. By the rule below,
    // 123 is standard while 00000123 is extended.
    if (*id > 0x1FFFFFFF) return Fail("identifier " + Quoted(word) + ": at most 1FFFFFFF");
    // Eight digits written, or a value beyond 7FF, is an extended identifier.
    *extended = word.size() == 8 || *id > 0x7FF;
    return true;
  }

  // ID DLC and then, unless remote, exactly DLC bytes: the rest of the words.
  bool Frame(std::size_t at, bool remote, CanFrame* frame) {
    std::uint32_t id = 0;
    bool extended = false;
    if (!Id(at, &id, &extended)) return false;
    std::uint32_t dlc = 0;
    if (!Have(at + 1, "a length")) return false;
    if (!ParseHex(words_[at + 1], 2, &dlc) || dlc > 8) {
      return Fail("length " + Quoted(words_[at + 1]) + ": 0 to 8");
    }
    // Cannot wrap below zero, because Have found word at + 1. All remaining words are counted, so
    // surplus ones are refused here and the frame commands need no Count.
    const std::size_t bytes = words_.size() - (at + 2);
    // A remote frame states a length but carries no data, so its length must stand alone.
    if (remote ? bytes != 0 : bytes != dlc) {
      return Fail("length " + std::to_string(dlc) + " but " + std::to_string(bytes) + " data byte" +
                  (bytes == 1 ? "" : "s"));
    }
    *frame = CanFrame{};
    frame->canId = id;
    frame->isExtended = extended ? 1 : 0;
    frame->isRemote = remote ? 1 : 0;
    frame->length = static_cast<std::uint8_t>(dlc);
    for (std::size_t i = 0; i < bytes; ++i) {
      std::uint32_t byte = 0;
      if (!ParseHex(words_[at + 2 + i], 2, &byte)) {
        return Fail("data byte " + Quoted(words_[at + 2 + i]) + ": 1 or 2 hexadecimal digits");
      }
      frame->data[i] = static_cast<std::uint8_t>(byte);
    }
    return true;
  }

  // SECONDS MICROSECONDS, decimal.
  bool Time(std::size_t at, std::uint64_t* micros) {
    std::uint64_t seconds = 0;
    std::uint64_t us = 0;
    // Finding the second word proves that the first is there too.
    if (!Have(at + 1, "seconds and microseconds")) return false;
    // The bound keeps the sum in microseconds far below 2^64; the words 1 500000 become 1500000.
    if (!ParseDecimal(words_[at], 86400ull * 366, &seconds)) {
      return Fail("seconds " + Quoted(words_[at]) + ": a decimal number up to a year");
    }
    if (!ParseDecimal(words_[at + 1], 999999, &us)) {
      return Fail("microseconds " + Quoted(words_[at + 1]) + ": 0 to 999999");
    }
    *micros = seconds * 1000000 + us;
    return true;
  }

  // The bytes after `at`, each 1 or 2 hexadecimal digits; as many as `count`.
  bool Bytes(std::size_t at, std::size_t count, std::vector<std::uint8_t>* bytes) {
    // Guards the subtraction, which would wrap if `at` lay beyond the last word.
    const std::size_t given = words_.size() > at ? words_.size() - at : 0;
    if (given != count) {
      return Fail("length " + std::to_string(count) + " but " + std::to_string(given) +
                  " mask byte" + (given == 1 ? "" : "s"));
    }
    // Appends, so the vector must come in empty; ParseCommand's reset of the command sees to that.
    for (std::size_t i = at; i < words_.size(); ++i) {
      std::uint32_t byte = 0;
      if (!ParseHex(words_[i], 2, &byte)) {
        return Fail("mask byte " + Quoted(words_[i]) + ": 1 or 2 hexadecimal digits");
      }
      bytes->push_back(static_cast<std::uint8_t>(byte));
    }
    return true;
  }

  bool Length(std::size_t at, std::uint32_t* dlc) {
    if (!Have(at, "a length")) return false;
    // The length is stored before its range is checked, so it is valid only when this returns
    // true.
    if (!ParseHex(words_[at], 2, dlc) || *dlc > 8) {
      return Fail("length " + Quoted(words_[at]) + ": 0 to 8");
    }
    return true;
  }

  // No range check: callers use Count first.
  const std::string& Word(std::size_t at) const { return words_[at]; }
  std::size_t Size() const { return words_.size(); }

  bool Fail(const std::string& text) {
    *error_ = text;
    return false;
  }

 private:
  bool Have(std::size_t at, const std::string& what) {
    if (at < words_.size()) return true;
    return Fail(Verb() + ": missing " + what);
  }

  std::vector<std::string> words_;
  std::string* error_;
};

// The commands a client may send, each with the words it takes after the verb.
struct Grammar {
  const char* word;
  Command::Verb verb;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  bool (*parse)(Parser& p, Command* c);
};
using V = Command::Verb;
bool NoArguments(Parser& p, Command*) { return p.Count(1); }
bool AFrame(Parser& p, Command* c) { return p.Frame(1, false, &c->frame); }
bool ARemoteFrame(Parser& p, Command* c) { return p.Frame(1, true, &c->frame); }
bool AnIdentifier(Parser& p, Command* c) { return p.Count(2) && p.Id(1, &c->id, &c->extended); }
constexpr Grammar kGrammar[] = {
    {"rawmode", V::kRawMode, NoArguments},
    {"bcmmode", V::kBcmMode, NoArguments},
    {"controlmode", V::kControlMode, NoArguments},
    {"isotpmode", V::kIsoTpMode, NoArguments},
    {"echo", V::kEcho, NoArguments},
    {"open", V::kOpen,
     [](Parser& p, Command* c) {
       if (!p.Count(2)) return false;
       if (p.Word(1).size() > kMaxBusName) {
         return p.Fail("bus name " + Quoted(p.Word(1)) + ": at most 16 characters");
       }
       c->name = p.Word(1);
       return true;
     }},
    {"send", V::kSend, AFrame},
    {"sendrtr", V::kSend, ARemoteFrame},
    {"add", V::kAdd,
     [](Parser& p, Command* c) { return p.Time(1, &c->micros) && p.Frame(3, false, &c->frame); }},
    {"update", V::kUpdate, AFrame},
    {"delete", V::kDelete, AnIdentifier},
    {"unsubscribe", V::kUnsubscribe, AnIdentifier},
    {"subscribe", V::kSubscribe,
     [](Parser& p, Command* c) {
       return p.Count(4) && p.Time(1, &c->micros) && p.Id(3, &c->id, &c->extended);
     }},
    {"filter", V::kFilter,
     [](Parser& p, Command* c) {
       std::uint32_t dlc = 0;
       // The order matters: Length must have set dlc before Bytes compares it with the words left.
       // Bytes also refuses surplus words, so Count is not needed; length 0 leaves the mask empty.
       return p.Time(1, &c->micros) && p.Id(3, &c->id, &c->extended) && p.Length(4, &dlc) &&
              p.Bytes(5, dlc, &c->mask);
     }},
    {"statistics", V::kStatistics,
     [](Parser& p, Command* c) {
       if (!p.Count(2)) return false;
       if (!ParseDecimal(p.Word(1), 86400000, &c->millis)) {
         return p.Fail("interval " + Quoted(p.Word(1)) + ": milliseconds, 0 to 86400000");
       }
       return true;
     }},
    {"recv_own_msgs", V::kOwnMessages,
     [](Parser& p, Command* c) {
       if (!p.Count(2)) return false;
       const std::string& v = p.Word(1);
       if (v != "on" && v != "off" && v != "1" && v != "0") {
         return p.Fail("recv_own_msgs " + Quoted(v) + ": on or off");
       }
       c->on = v == "on" || v == "1";
       return true;
     }},
};

void AppendHex(std::uint32_t value, int digits, std::string* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Goes from the highest digit down and pads with zeros: 1A in 3 digits uses shifts 8, 4 and 0
  // and gives 01A. Bits above the asked digits are dropped, so the caller picks a width that fits.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    *out += kDigits[(value >> shift) & 0xF];
}

void AppendTime(std::int64_t micros, std::string* out) {
  // The remainder of a negative number is negative too and would put a minus sign after the point.
  if (micros < 0) micros = 0;
  char text[32];
  // Six padded digits keep the fraction right: 1000005 prints as 1.000005. Even the largest 64-bit
  // value needs only 20 characters, so the buffer holds it.
  const int n =
      std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(micros / 1000000),
                    static_cast<long long>(micros % 1000000));
  out->append(text, static_cast<std::size_t>(n));
}

}  // namespace

void GroupReader::Feed(const char* data, std::size_t size, std::vector<Item>* items) {
  // One byte at a time with the state kept in the reader, so a group may be split between calls at
  // any point.
  for (std::size_t i = 0; i < size; ++i) {
    const char c = data[i];
    switch (state_) {
      case State::kBetween:
      case State::kGarbage:
        if (c == '<') {
          state_ = State::kInGroup;
          group_.clear();
        } else if (!IsSpace(c) && state_ == State::kBetween) {
          // Only '<' leaves this state, whitespace does not, so ab cd before a group is reported
          // once.
          state_ = State::kGarbage;
          items->push_back({Item::Kind::kGarbage, {}});
        }
        break;
      case State::kInGroup:
        if (c == '>') {
          items->push_back({Item::Kind::kGroup, std::move(group_)});
          group_.clear();
          state_ = State::kBetween;
        } else if (group_.size() + 2 >= kMaxGroup) {
          // Reached when 4094 characters are held, 4096 with the brackets, and one more arrives
          // that is not '>'. The report comes now rather than at the '>', and nothing more is
          // stored until then.
          items->push_back({Item::Kind::kTooLong, {}});
          group_.clear();
          state_ = State::kSkipping;
        } else {
          group_ += c;
        }
        break;
      case State::kSkipping:
        if (c == '>') state_ = State::kBetween;
        break;
    }
  }
}

bool ParseCommand(const std::string& text, Command* command, std::string* error) {
  // Feed keeps a '<' inside a group as text, so a group that was never closed before the next one
  // shows up here. The casts matter where char is signed, as bytes from 80 up would compare as
  // negative.
  for (const char c : text) {
    if (c == '<' || (static_cast<unsigned char>(c) < ' ' && !IsSpace(c)) ||
        static_cast<unsigned char>(c) >= 0x7F) {
      *error = "a command is printable ASCII within one group";
      return false;
    }
  }
  std::vector<std::string> words = Words(text);
  // Parser relies on this check for its verb.
  if (words.empty()) {
    *error = "empty command";
    return false;
  }
  *command = Command{};
  Parser p(std::move(words), error);
  for (const Grammar& g : kGrammar) {
    // The whole word must match, in lower case as in the table.
    if (p.Verb() == g.word) {
      command->verb = g.verb;
      return g.parse(p, command);
    }
  }
  *error = "unknown command";
  return false;
}

void AppendError(const std::string& text, std::string* out) {
  *out += kBefore;
  *out += "< error ";
  // A bracket in the text would end the group early or seem to open another, so it is replaced, as
  // are control characters.
  for (const char c : text) *out += (c == '<' || c == '>' || c < ' ') ? '?' : c;
  *out += " >";
}

void AppendEcho(std::string* out) {
  *out += kBefore;
  *out += "< echo >";
}

void AppendEvent(const Event& event, std::string* out) {
  const CanFrame& f = event.frame;
  *out += kBefore;
  if (event.kind == Event::Kind::kStatus) {
    *out += "< error ";
    const std::uint32_t errorClass = tools::ErrorFrameOf(f).id & 0x1FFFFFFF;
    // Three digits are enough up to FFF; a larger class such as 1000 is written with eight, as
    // 00001000.
    AppendHex(errorClass, errorClass > 0xFFF ? 8 : 3, out);
    *out += ' ';
    AppendTime(event.micros, out);
    *out += " >";
    return;
  }
  // Only the low four bits count and 9 to 15 become 8, so the loop below reads at most 8 data
  // bytes.
  const std::uint8_t length = std::min<std::uint8_t>(f.length & 0x0F, 8);
  *out += f.isRemote ? "< rtr " : "< frame ";
  // The width tells the client the kind of identifier: 123 is standard, 00000123 extended, the
  // same rule Parser::Id applies to what clients send.
  if (f.isExtended) {
    AppendHex(f.canId & 0x1FFFFFFF, 8, out);
  } else {
    AppendHex(f.canId & 0x7FF, 3, out);
  }
  *out += ' ';
  AppendTime(event.micros, out);
  *out += ' ';
  // A remote frame shows its length as one digit. A data frame shows none: its bytes run together,
  // so 1122 means two.
  if (f.isRemote) {
    AppendHex(length, 1, out);
  } else {
    for (std::uint8_t i = 0; i < length; ++i) AppendHex(f.data[i], 2, out);
  }
  *out += " >";
}

void AppendStatistics(std::uint64_t rxBytes, std::uint64_t rxFrames, std::uint64_t txBytes,
                      std::uint64_t txFrames, std::uint64_t dropped, std::string* out) {
  std::ostringstream text;
  // Received counts come before sent ones, and bytes before frames in each pair.
  text << kBefore << "< stat " << rxBytes << ' ' << rxFrames << ' ' << txBytes << ' ' << txFrames
       << ' ' << dropped << " >";
  *out += text.str();
}

}  // namespace korlin::hub::socketcand
