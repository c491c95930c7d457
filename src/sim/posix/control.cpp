#include "sim/posix/control.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace korlin::sim {

namespace {

bool Number(const std::string& s, unsigned long max, unsigned long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 0);
  if (!end || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

int Times(const std::vector<std::string>& w, std::size_t at) {
  unsigned long t;
  if (w.size() > at && Number(w[at], 1000000, &t)) return static_cast<int>(t);
  return -1;
}

std::string Describe(Simulator& sim, Adapter& a) {
  std::ostringstream out;
  out << a.Name() << ' ' << sim.PathOf(a) << (a.IsPlugged() ? " plugged" : " unplugged");
  for (int ch = 0; ch < kChannelCount; ++ch) {
    const ChannelInfo c = a.Channel(ch);
    VirtualBus* bus = a.BusOf(ch);
    out << " ch" << ch << '=' << (bus ? bus->Name() : "-") << ','
        << (c.started ? (c.listenOnly ? "listen" : "started") : "reset") << ',' << c.bitRate
        << ",rx" << int(a.Register(ch, kRegRxErrorCounter)) << ",tx"
        << int(a.Register(ch, kRegTxErrorCounter));
  }
  return out.str();
}

}  // namespace

bool ParseFrameText(const std::string& text, BusFrame* frame) {
  const std::size_t hash = text.find('#');
  if (hash == std::string::npos || hash == 0) return false;
  const std::string id = text.substr(0, hash);
  const std::string data = text.substr(hash + 1);
  unsigned long v;
  if (!Number("0x" + id, 0x1FFFFFFF, &v)) return false;
  BusFrame f;
  f.extended = id.size() > 3;
  if (!f.extended && v > 0x7FF) return false;
  f.id = static_cast<std::uint32_t>(v);
  if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) {
    f.remote = true;
    unsigned long dlc = 0;
    if (data.size() > 1 && !Number(data.substr(1), 15, &dlc)) return false;
    f.dlc = static_cast<std::uint8_t>(dlc);
  } else {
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

std::string ExecuteControl(Simulator& sim, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.empty()) return "error: empty command";
  const std::string& verb = w[0];
  if (verb == "list") {
    std::string out = "ok";
    for (Adapter* a : sim.Adapters()) out += "\n" + Describe(sim, *a);
    return out;
  }
  if (verb == "pacing" && w.size() == 3) {
    sim.Bus(w[1]).SetPacing(w[2] == "on");
    return "ok";
  }
  std::size_t adapterAt = verb == "join" ? 2 : 1;
  if (w.size() <= adapterAt) return "error: which adapter?";
  Adapter* a = sim.Find(w[adapterAt]);
  if (!a) return "error: no adapter " + w[adapterAt];
  unsigned long n1 = 0, n2 = 0, n3 = 0;
  auto channel = [&](std::size_t at) {
    return w.size() > at && Number(w[at], kChannelCount - 1, &n1);
  };

  if (verb == "unplug") {
    a->Unplug();
  } else if (verb == "replug") {
    a->Replug();
  } else if (verb == "clear") {
    a->ClearFaults();
  } else if (verb == "short") {
    a->SendRaw(PipeRole::kResponses, {kReplyMarker});
  } else if (verb == "firmware" && w.size() == 3 && Number(w[2], 0xFFFF, &n1)) {
    a->SetFirmwareVersion(static_cast<std::uint16_t>(n1));
  } else if (verb == "partial" && w.size() == 3 && Number(w[2], kDeviceFrameSize - 1, &n1)) {
    a->SetTrailingPartialFrame(n1);
  } else if (verb == "stall" && w.size() == 4 && (w[2] == "commands" || w[2] == "frames")) {
    a->SetStall(w[2] == "commands" ? PipeRole::kCommands : PipeRole::kFramesOut, w[3] == "on");
  } else if (verb == "reply" && w.size() >= 4 && Number(w[2], 255, &n2)) {
    ReplyFault f;
    std::size_t timesAt = 4;
    if (w[3] == "drop") {
      f.kind = ReplyFaultKind::kDrop;
    } else if (w[3] == "spoil") {
      f.kind = ReplyFaultKind::kSpoil;
    } else if (w[3] == "delay" && w.size() >= 5 && Number(w[4], 600000, &n3)) {
      f.kind = ReplyFaultKind::kDelay;
      f.delayMs = static_cast<std::uint32_t>(n3);
      timesAt = 5;
    } else if (w[3] != "none") {
      return "error: reply faults are drop, spoil, delay MS or none";
    }
    f.times = Times(w, timesAt);
    a->SetReplyFault(static_cast<std::uint8_t>(n2), f);
  } else if (verb == "ack" && w.size() >= 3) {
    AckFault f;
    std::size_t timesAt = 3;
    if (w[2] == "drop") {
      f.kind = AckFaultKind::kDrop;
    } else if (w[2] == "shorten" && w.size() >= 4 && Number(w[3], 255, &n3)) {
      f.kind = AckFaultKind::kShorten;
      f.acceptAtMost = static_cast<std::uint8_t>(n3);
      timesAt = 4;
    } else if (w[2] == "delay" && w.size() >= 4 && Number(w[3], 600000, &n3)) {
      f.kind = AckFaultKind::kDelay;
      f.delayMs = static_cast<std::uint32_t>(n3);
      timesAt = 4;
    } else if (w[2] != "none") {
      return "error: acknowledgement faults are drop, shorten N, delay MS or none";
    }
    f.times = Times(w, timesAt);
    a->SetAckFault(f);
  } else if (verb == "status" && (w.size() == 4 || w.size() == 5) && channel(2) &&
             Number(w[3], 255, &n2) && (w.size() == 4 || Number(w[4], 255, &n3))) {
    a->InjectStatus(static_cast<int>(n1), static_cast<std::uint8_t>(n2),
                    static_cast<std::uint8_t>(n3));
  } else if (verb == "counters" && w.size() == 5 && channel(2) && Number(w[3], 255, &n2) &&
             Number(w[4], 255, &n3)) {
    a->SetErrorCounters(static_cast<int>(n1), static_cast<std::uint8_t>(n2),
                        static_cast<std::uint8_t>(n3));
  } else if (verb == "frame" && w.size() == 4 && channel(2)) {
    BusFrame f;
    if (!ParseFrameText(w[3], &f)) return "error: frame is ID#DATA";
    a->DeliverFrame(static_cast<int>(n1), f);
  } else if (verb == "join" && w.size() == 4 && channel(3)) {
    sim.Join(w[1], *a, static_cast<int>(n1));
  } else if (verb == "leave" && w.size() == 3 && channel(2)) {
    a->JoinBus(static_cast<int>(n1), nullptr);
  } else {
    return "error: cannot do \"" + line + "\"";
  }
  return "ok";
}

}  // namespace korlin::sim
