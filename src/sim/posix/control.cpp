// SPDX-License-Identifier: MIT

#include "sim/posix/control.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace korlin::sim {

namespace {

// Base 0 takes decimal, 0x hexadecimal and, after a leading 0, octal: 010 is 8. The whole word
// must be a number, so 12x fails. A value too large for strtoul comes back as ULONG_MAX and fails
// the limit. *out is written only on success.
bool Number(const std::string& s, unsigned long max, unsigned long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (!end || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// The optional repeat count of a fault. A word that is missing or not a number up to 1000000 gives
// -1, which the fault structures take as "from now on"; 0 means the same to them.
int Times(const std::vector<std::string>& w, std::size_t at) {
  unsigned long t;
  if (w.size() > at && Number(w[at], 1000000, &t)) return static_cast<int>(t);
  return -1;
}

// One line for an adapter. A channel on no bus, in reset and with no bit rate or errors reads
// ch0=-,reset,0,rx0,tx0. Its parts come from separate calls, so they may not all show the same
// moment.
std::string Describe(Simulator& sim, Adapter& a) {
  std::ostringstream out;
  out << a.Name() << ' ' << sim.PathOf(a) << (a.IsPlugged() ? " plugged" : " unplugged");
  for (int ch = 0; ch < kChannelCount; ++ch) {
    const ChannelInfo c = a.Channel(ch);
    // Null for a channel on no bus, shown as "-".
    VirtualBus* bus = a.BusOf(ch);
    out << " ch" << ch << '=' << (bus ? bus->Name() : "-") << ','
        << (c.busOff    ? "bus-off"
            : c.started ? (c.listenOnly ? "listen" : "started")
                        : "reset")
        << ',' << c.bitRate << ",rx" << int(a.Register(ch, kRegRxErrorCounter)) << ",tx"
        << int(a.Register(ch, kRegTxErrorCounter));
  }
  return out.str();
}

}  // namespace

// Takes ID#DATA with hexadecimal digits, or ID#R and an optional length for a remote frame.
// 123#1122 is id 0x123 with dlc 2 and data 11 22. *frame is left alone when the text is refused.
bool ParseFrameText(const std::string& text, BusFrame* frame) {
  const std::size_t hash = text.find('#');
  if (hash == std::string::npos || hash == 0) return false;
  const std::string id = text.substr(0, hash);
  const std::string data = text.substr(hash + 1);
  unsigned long v;
  // The prefix makes bare digits hexadecimal. An id that brings its own 0x fails, as 0x0x12 stops
  // at the second x.
  if (!Number("0x" + id, 0x1FFFFFFF, &v)) return false;
  BusFrame f;
  // The number of digits picks the format, not the value: 123 is standard, 00000123 the same
  // number as an extended id. 800 is refused, since three digits mean standard and 0x800 is above
  // 0x7FF.
  f.extended = id.size() > 3;
  if (!f.extended && v > 0x7FF) return false;
  f.id = static_cast<std::uint32_t>(v);
  if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) {
    f.remote = true;
    unsigned long dlc = 0;
    // A bare R means dlc 0. The length goes through Number without a prefix, so it is decimal
    // unless written otherwise, and may be up to 15.
    if (data.size() > 1 && !Number(data.substr(1), 15, &dlc)) return false;
    f.dlc = static_cast<std::uint8_t>(dlc);
  } else {
    // Two digits for each byte, at most 8 bytes. Nothing after the # gives a data frame with dlc
    // 0.
    if (data.size() % 2 != 0 || data.size() > 16) return false;
    for (std::size_t i = 0; i < data.size() / 2; ++i) {
      unsigned long b;
      if (!Number("0x" + data.substr(2 * i, 2), 0xFF, &b)) return false;
      f.data[i] = static_cast<std::uint8_t>(b);
    }
    f.dlc = static_cast<std::uint8_t>(data.size() / 2);
  }
  *frame = f;
  return true;
}

namespace {

using Words = std::vector<std::string>;

// One command's words; `a` is the adapter it names (every command but list
// and pacing names one).
struct Request {
  Simulator& sim;
  const Words& w;
  // Null for list and pacing. For the other commands ExecuteControl has found the adapter before
  // the handler runs, so they use it unchecked.
  Adapter* a;

  // Word `at` as a number up to `max`.
  bool Get(std::size_t at, unsigned long max, unsigned long* out) const {
    return w.size() > at && Number(w[at], max, out);
  }
  bool Channel(std::size_t at, int* out) const {
    unsigned long ch = 0;
    if (!Get(at, kChannelCount - 1, &ch)) return false;
    *out = static_cast<int>(ch);
    return true;
  }
};

// Each handler: "ok" and what was asked for, "" for words it cannot take, or
// "error: " and why.
using Handler = std::string (*)(const Request&);

std::string List(const Request& r) {
  std::string out = "ok";
  for (Adapter* a : r.sim.Adapters()) {
    out += '\n';  // appended alone: "\n" + a temporary trips GCC 12's -Wrestrict
    out += Describe(r.sim, *a);
  }
  return out;
}

// Word 1 is a bus, not an adapter. Any last word other than on turns pacing off.
std::string Pacing(const Request& r) {
  if (r.w.size() != 3) return "";
  r.sim.Bus(r.w[1]).SetPacing(r.w[2] == "on");
  return "ok";
}

std::string Unplug(const Request& r) {
  r.a->Unplug();
  return "ok";
}

std::string Replug(const Request& r) {
  r.a->Replug();
  return "ok";
}

std::string Clear(const Request& r) {
  r.a->ClearFaults();
  return "ok";
}

std::string Short(const Request& r) {
  // A one-byte message where the host expects 16 bytes.
  r.a->SendRaw(PipeRole::kResponses, {kReplyMarker});
  return "ok";
}

std::string Firmware(const Request& r) {
  unsigned long version = 0;
  if (r.w.size() != 3 || !r.Get(2, 0xFFFF, &version)) return "";
  r.a->SetFirmwareVersion(static_cast<std::uint16_t>(version));
  return "ok";
}

std::string Partial(const Request& r) {
  unsigned long bytes = 0;
  // At most 18 of a device frame's 19 bytes, so the trailing piece stays incomplete.
  if (r.w.size() != 3 || !r.Get(2, kDeviceFrameSize - 1, &bytes)) return "";
  r.a->SetTrailingPartialFrame(bytes);
  return "ok";
}

std::string Stall(const Request& r) {
  // Only the two pipes the host writes can be stalled.
  if (r.w.size() != 4 || (r.w[2] != "commands" && r.w[2] != "frames")) return "";
  r.a->SetStall(r.w[2] == "commands" ? PipeRole::kCommands : PipeRole::kFramesOut, r.w[3] == "on");
  return "ok";
}

// Words: reply ADAPTER CODE KIND, then MS for a delay, then an optional count. "reply sim00 5
// delay 50 3" delays the next three replies to code 5 by 50 ms each.
std::string Reply(const Request& r) {
  unsigned long code = 0, delay = 0;
  if (r.w.size() < 4 || !r.Get(2, 255, &code)) return "";
  ReplyFault f;
  std::size_t timesAt = 4;
  const std::string& kind = r.w[3];
  if (kind == "drop") {
    f.kind = ReplyFaultKind::kDrop;
  } else if (kind == "spoil") {
    f.kind = ReplyFaultKind::kSpoil;
  } else if (kind == "delay" && r.Get(4, 600000, &delay)) {
    f.kind = ReplyFaultKind::kDelay;
    f.delayMs = static_cast<std::uint32_t>(delay);
    // MS took word 4, so the count moves to word 5.
    timesAt = 5;
  } else if (kind != "none") {
    return "error: reply faults are drop, spoil, delay MS or none";
  }
  // With none, the kind is still kNone, so setting this fault ends an earlier one.
  f.times = Times(r.w, timesAt);
  r.a->SetReplyFault(static_cast<std::uint8_t>(code), f);
  return "ok";
}

// As Reply, but without a code, so each word stands one place earlier. "ack sim00 shorten 3 2"
// takes at most 3 frames from each of the next two batches.
std::string Ack(const Request& r) {
  if (r.w.size() < 3) return "";
  unsigned long value = 0;
  AckFault f;
  std::size_t timesAt = 3;
  const std::string& kind = r.w[2];
  if (kind == "drop") {
    f.kind = AckFaultKind::kDrop;
  } else if (kind == "shorten" && r.Get(3, 255, &value)) {
    f.kind = AckFaultKind::kShorten;
    f.acceptAtMost = static_cast<std::uint8_t>(value);
    timesAt = 4;
  } else if (kind == "delay" && r.Get(3, 600000, &value)) {
    f.kind = AckFaultKind::kDelay;
    f.delayMs = static_cast<std::uint32_t>(value);
    timesAt = 4;
  } else if (kind != "none") {
    return "error: acknowledgement faults are drop, shorten N, delay MS or none";
  }
  f.times = Times(r.w, timesAt);
  r.a->SetAckFault(f);
  return "ok";
}

std::string Status(const Request& r) {
  int ch = 0;
  unsigned long code = 0, capture = 0;
  // The capture word may be left out and is then 0, but a fifth word that is not a number up to
  // 255 refuses the whole command.
  if ((r.w.size() != 4 && r.w.size() != 5) || !r.Channel(2, &ch) || !r.Get(3, 255, &code) ||
      (r.w.size() == 5 && !r.Get(4, 255, &capture))) {
    return "";
  }
  r.a->InjectStatus(ch, static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(capture));
  return "ok";
}

std::string Counters(const Request& r) {
  int ch = 0;
  unsigned long rx = 0, tx = 0;
  if (r.w.size() != 5 || !r.Channel(2, &ch) || !r.Get(3, 255, &rx) || !r.Get(4, 255, &tx)) {
    return "";
  }
  r.a->SetErrorCounters(ch, static_cast<std::uint8_t>(rx), static_cast<std::uint8_t>(tx));
  return "ok";
}

std::string BusOff(const Request& r) {
  int ch = 0;
  if (r.w.size() != 3 || !r.Channel(2, &ch)) return "";
  r.a->GoBusOff(ch);
  return "ok";
}

std::string Frame(const Request& r) {
  int ch = 0;
  if (r.w.size() != 4 || !r.Channel(2, &ch)) return "";
  BusFrame f;
  if (!ParseFrameText(r.w[3], &f)) return "error: frame is ID#DATA";
  r.a->DeliverFrame(ch, f);
  return "ok";
}

std::string Join(const Request& r) {
  int ch = 0;
  // The bus comes first here (join BUS ADAPTER CHANNEL), so the channel is word 3 and the table
  // looks for the adapter in word 2.
  if (r.w.size() != 4 || !r.Channel(3, &ch)) return "";
  r.sim.Join(r.w[1], *r.a, ch);
  return "ok";
}

std::string Leave(const Request& r) {
  int ch = 0;
  if (r.w.size() != 3 || !r.Channel(2, &ch)) return "";
  // A null bus takes the channel off the one it is on.
  r.a->JoinBus(ch, nullptr);
  return "ok";
}

struct Command {
  const char* verb;
  // 0 can stand for none because word 0 is the verb itself.
  std::size_t adapterAt;  // the word that names the adapter; 0: none
  Handler handle;
};

// A new command needs a handler and a row here. The row's adapterAt must be 1 or more if the
// handler uses the adapter, or it gets a null pointer.
constexpr Command kCommands[] = {
    {"list", 0, List},         {"pacing", 0, Pacing},   {"unplug", 1, Unplug},
    {"replug", 1, Replug},     {"clear", 1, Clear},     {"short", 1, Short},
    {"firmware", 1, Firmware}, {"partial", 1, Partial}, {"stall", 1, Stall},
    {"reply", 1, Reply},       {"ack", 1, Ack},         {"status", 1, Status},
    {"counters", 1, Counters}, {"busoff", 1, BusOff},   {"frame", 1, Frame},
    {"join", 2, Join},         {"leave", 1, Leave},
};

}  // namespace

// Splits the line at white space, finds the verb and its adapter, and runs the handler. The result
// is the handler's answer or a text starting with "error: ".
std::string ExecuteControl(Simulator& sim, const std::string& line) {
  std::istringstream in(line);
  Words w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.empty()) return "error: empty command";
  for (const Command& command : kCommands) {
    if (w[0] != command.verb) continue;
    Adapter* a = nullptr;
    if (command.adapterAt != 0) {
      if (w.size() <= command.adapterAt) return "error: which adapter?";
      a = sim.Find(w[command.adapterAt]);
      if (!a) return "error: no adapter " + w[command.adapterAt];
    }
    const std::string answer = command.handle(Request{sim, w, a});
    if (!answer.empty()) return answer;
    // The verb is known but its words do not fit: the line gets the same answer as an unknown
    // verb.
    break;
  }
  return "error: cannot do \"" + line + "\"";
}

}  // namespace korlin::sim
