// SPDX-License-Identifier: MIT

#include "tools/hub_link.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <regex>

#include "tools/can_text.h"
#include "tools/device.h"

namespace korlin::tools {

namespace {

// How long the hub may take to answer the greeting and commands, and to
// report on frames sent.
constexpr double kAnswerSeconds = 5.0;
// One deadline for a whole Transmit batch, not for each frame.
constexpr double kSendSeconds = 3.0;
// Receive's wait for its first group, after which a quiet bus hands control back to the caller.
constexpr double kReceiveSeconds = 0.05;

// Exactly 3 or 8 identifier digits are accepted, as their count tells standard from extended. The
// stamp needs six decimals because Micros reads them as whole microseconds.
const std::regex kFrameGroup(
    R"(< (frame|rtr) ([0-9A-F]{3}|[0-9A-F]{8}) (\d+)\.(\d{6}) ([0-9A-F]*) >)");
// The stamp sets an error frame apart from `< error TEXT >`. ErrorText would match both, so
// callers try FrameOfGroup first.
const std::regex kErrorFrameGroup(R"(< error ([0-9A-F]{3,8}) (\d+)\.(\d{6}) >)");

// An IPv6 host is stored without brackets and gets them back here: ::1 with port 29536 reads
// [::1]:29536.
std::string HubText(const HubAddress& hub) {
  return (hub.host.find(':') != std::string::npos ? "[" + hub.host + "]" : hub.host) + ":" +
         std::to_string(hub.port);
}

// Joins the two halves of a stamp: "12" and "345678" give 12345678.
std::int64_t Micros(const std::string& seconds, const std::string& micros) {
  return std::stoll(seconds) * 1000000 + std::stoll(micros);
}

// A group's text as a frame; false for any other group.
bool FrameOfGroup(const std::string& group, LinkFrame* out) {
  std::smatch m;
  if (std::regex_match(group, m, kFrameGroup)) {
    SocketCanFrame f;
    f.id = static_cast<std::uint32_t>(std::stoul(m[2].str(), nullptr, 16));
    // The number alone loses the format: 00000123 and 123 both parse to 0x123, so the digit count
    // sets the flag.
    if (m[2].length() == 8) f.id |= kExtendedFlag;
    const std::string data = m[5].str();
    if (m[1] == "rtr") {
      f.id |= kRemoteFlag;
      // In a remote frame this field is a length, not data. The leading 0 lets an empty field
      // parse as 0.
      f.length = static_cast<std::uint8_t>(std::min(8ul, std::stoul("0" + data, nullptr, 16)));
    } else {
      // Two digits make a byte, so 112233 gives length 3. An odd last digit is dropped, which
      // leaves substr a full pair each time.
      f.length = static_cast<std::uint8_t>(std::min<std::size_t>(data.size() / 2, 8));
      for (std::size_t i = 0; i < f.length; ++i) {
        f.data[i] = static_cast<std::uint8_t>(std::stoul(data.substr(2 * i, 2), nullptr, 16));
      }
    }
    *out = {Micros(m[3].str(), m[4].str()), f, ""};
    return true;
  }
  if (std::regex_match(group, m, kErrorFrameGroup)) {
    SocketCanFrame f;
    // Only identifier bits are taken from the hub's number, so its digits cannot set the format
    // flags.
    f.id = kErrorFlag |
           (static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16)) & kExtendedIdMask);
    f.length = 8;
    *out = {Micros(m[2].str(), m[3].str()), f, ""};
    return true;
  }
  return false;
}

// The text of `< error TEXT >`, or empty for any other group.
std::string ErrorText(const std::string& group) {
  const std::string head = "< error ";
  // The 2 is for the closing " >". Without this check the unsigned length below would wrap around
  // on a shorter group.
  if (group.rfind(head, 0) != 0 || group.size() < head.size() + 2) return "";
  return group.substr(head.size(), group.size() - head.size() - 2);
}

// Decides whether a received frame is the copy of a sent one. The identifiers are compared with
// their flags, so standard 123 and extended 00000123 differ; remote frames have no data to
// compare.
bool SameFrame(const SocketCanFrame& a, const SocketCanFrame& b) {
  if (a.id != b.id || a.length != b.length) return false;
  if (a.IsRemote()) return true;
  for (std::size_t i = 0; i < a.length; ++i) {
    if (a.data[i] != b.data[i]) return false;
  }
  return true;
}

}  // namespace

// One socketcand connection, read with time-outs.
class HubConnection {
 public:
  // kTimeout leaves the connection usable and any partial group buffered; kClosed comes only when
  // no complete group is left.
  enum class Got { kGroup, kTimeout, kClosed };

  // Connects and goes through the handshake in the order the protocol needs: greeting, bus, then
  // mode. Any failure throws DeviceError, so a constructed connection has its bus open. An empty
  // mode skips the last step.
  HubConnection(const HubAddress& hub, const std::string& bus, const std::string& mode)
      : hub_(hub), socket_(io_) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::resolver resolver(io_);
    // One error code serves both calls: a failed lookup skips the connect and is reported by the
    // same throw.
    const auto endpoints = resolver.resolve(hub.host, std::to_string(hub.port), ec);
    if (!ec) boost::asio::connect(socket_, endpoints, ec);
    if (ec) throw DeviceError("korlin-hub at " + HubText(hub) + ": " + ec.message());
    socket_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    Expect("< hi >", "does not greet as a socketcand server");
    Send("< open " + bus + " >");
    Expect("< ok >", bus);
    if (!mode.empty()) {
      Send("< " + mode + " >");
      Expect("< ok >", mode);
    }
  }

  void Send(const std::string& text) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(text), ec);
  }

  // The next group within `seconds`.
  Got Next(double seconds, std::string* group) {
    // Fixed once, so a group that arrives in several pieces cannot stretch the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
      const std::size_t start = buffer_.find('<');
      // Without a '<' this stays npos, which stands for "no complete group yet".
      const std::size_t stop = start == std::string::npos ? start : buffer_.find('>', start);
      if (stop != std::string::npos) {
        *group = buffer_.substr(start, stop - start + 1);
        // Also discards whatever stood before the '<'. Text after the '>' stays for the next call.
        buffer_.erase(0, stop + 1);
        return Got::kGroup;
      }
      // Tested after the buffer, so groups that came in before the close are still delivered.
      if (closed_) return Got::kClosed;
      const auto left = end - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Got::kTimeout;
      Read(std::chrono::duration_cast<std::chrono::microseconds>(left));
    }
  }

  // The groups up to `wanted`: false, with the hub's error in `why`, for
  // anything else.
  void Expect(const std::string& wanted, const std::string& what) {
    std::string group;
    // Takes one group and compares it whole; the text of an error group goes into the exception.
    const Got got = Next(kAnswerSeconds, &group);
    if (got == Got::kGroup && group == wanted) return;
    const std::string error = ErrorText(group);
    throw DeviceError("korlin-hub at " + HubText(hub_) + ": " +
                      (got == Got::kGroup && !error.empty() ? error
                       : got == Got::kTimeout               ? "no answer to " + what
                                              : "closed the connection (" + what + ")"));
  }

  const HubAddress& Hub() const { return hub_; }

 private:
  // Runs one asynchronous read for at most `wait` and appends what came to buffer_. A closed or
  // failed connection is noted in closed_ for Next to report.
  void Read(std::chrono::microseconds wait) {
    bool done = false;
    boost::system::error_code result;
    std::size_t size = 0;
    socket_.async_read_some(boost::asio::buffer(chunk_),
                            [&](const boost::system::error_code& ec, std::size_t n) {
                              result = ec;
                              size = n;
                              done = true;
                            });
    // A context that ran out of work stays stopped, and run_for would return at once without this.
    io_.restart();
    io_.run_for(wait);
    if (!done) {
      // The handler refers to this call's locals, so it must have run before Read returns.
      // Cancelling and then running the context to its end ensures that.
      socket_.cancel();
      io_.restart();
      io_.run();
    }
    buffer_.append(chunk_.data(), size);
    // An aborted read is just the time-out above, not the end of the connection.
    if (result && result != boost::asio::error::operation_aborted) closed_ = true;
  }

  const HubAddress hub_;
  // Declared before socket_, which is built on it and so must be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::array<char, 65536> chunk_{};
  std::string buffer_;
  bool closed_ = false;
};

namespace {

using Connection = HubConnection;

// A ChannelLink over one raw mode connection. The base class is constructed first, so Name() can
// be called for the bus to open.
class Hub final : public ChannelLink {
 public:
  Hub(const HubAddress& hub, std::uint32_t device, int channel)
      : ChannelLink(InterfaceName(device, static_cast<std::uint32_t>(channel))),
        connection_(hub, Name(), "rawmode") {}

  // Collects the frames that are there, with a short wait for the first. True with no frames added
  // means a quiet bus; on false, frames read before the close are already in `frames`.
  bool Receive(std::vector<LinkFrame>* frames, std::string* why) override {
    std::string group;
    double wait = kReceiveSeconds;
    // The limit returns control to the caller even when groups keep arriving without a pause.
    for (int i = 0; i < 1024; ++i) {
      const Connection::Got got = connection_.Next(wait, &group);
      if (got == Connection::Got::kTimeout) return true;
      if (got == Connection::Got::kClosed) {
        *why = lastError_.empty() ? "korlin-hub closed the connection" : lastError_;
        return false;
      }
      wait = 0.001;  // what is there already
      LinkFrame frame;
      if (FrameOfGroup(group, &frame)) {
        if (frame.frame.IsError()) {
          char text[64];
          std::snprintf(text, sizeof text, "%s status: error frame %08X", Name().c_str(),
                        static_cast<unsigned>(frame.frame.id));
          frame.note = text;
        }
        frames->push_back(frame);
      } else if (const std::string error = ErrorText(group); !error.empty()) {
        // Kept rather than returned, as the connection may go on. If it closes later, this becomes
        // the reason given.
        lastError_ = "korlin-hub: " + error;
      }
    }
    return true;
  }

  // Sends the batch in one write, then counts the hub's answers until each frame is accounted for,
  // the time is up or the connection closes. Returns the number confirmed; `why` tells of refusals
  // or missing reports.
  std::uint32_t Transmit(const CanFrame* frames, std::uint32_t count, std::string* why) override {
    // Copies of own frames are switched on at the first transmit, so a link that only receives
    // does not ask for them.
    if (!ownMessages_) {
      connection_.Send("< recv_own_msgs on >");
      connection_.Expect("< ok >", "recv_own_msgs");
      ownMessages_ = true;
    }
    std::string text;
    std::vector<SocketCanFrame> waiting;
    for (std::uint32_t i = 0; i < count; ++i) {
      const CanFrame& f = frames[i];
      // Keeps the low four bits and caps them at 8, so a length of 12 reads and sends eight bytes.
      const unsigned length = std::min<unsigned>(f.length & 0x0F, 8);
      char head[64];
      std::snprintf(
          head, sizeof head, f.isExtended ? "< %s %08X %u" : "< %s %03X %u",
          f.isRemote ? "sendrtr" : "send",
          static_cast<unsigned>(f.canId & (f.isExtended ? kExtendedIdMask : kStandardIdMask)),
          length);
      text += head;
      for (unsigned b = 0; !f.isRemote && b < length; ++b) {
        char byte[8];
        std::snprintf(byte, sizeof byte, " %02X", f.data[b]);
        text += byte;
      }
      text += " >";
      // Kept in the SocketCAN form that FrameOfGroup produces, so that SameFrame can compare the
      // two.
      waiting.push_back(SocketCanFrameOf(f));
    }
    connection_.Send(text);
    // Each frame comes back once the adapter took it, or is refused.
    std::uint32_t sent = 0;
    std::uint32_t refused = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSendSeconds);
    std::string group;
    // One refusal can cover several frames: "send: korlin0.1: 3 frames not sent: bus off" counts
    // 3. Any other send error counts as one.
    static const std::regex kRefused(R"(send: (?:\S+: )?(\d+) frames? not sent: (.*))");
    while (sent + refused < count && std::chrono::steady_clock::now() < end) {
      const Connection::Got got = connection_.Next(
          std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count(), &group);
      if (got != Connection::Got::kGroup) break;
      LinkFrame frame;
      if (FrameOfGroup(group, &frame)) {
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
          if (SameFrame(*it, frame.frame)) {
            // Each copy settles one entry, so two equal frames need two copies. Frames that match
            // none are passed over.
            waiting.erase(it);
            ++sent;
            break;
          }
        }
      } else if (const std::string error = ErrorText(group); error.rfind("send: ", 0) == 0) {
        std::smatch m;
        refused += std::regex_match(error, m, kRefused) ? std::stoul(m[1].str()) : 1;
        *why = Name() + ": korlin-hub: " + error;
      }
    }
    // A refusal's text already in `why` is kept in preference to this one.
    if (sent + refused < count && why->empty()) {
      *why = Name() + ": korlin-hub did not report on " + std::to_string(count - sent - refused) +
             " frames";
    }
    return sent;
  }

 private:
  Connection connection_;
  bool ownMessages_ = false;
  std::string lastError_;
};

// "HOST:PORT" or "[IPV6]:PORT", with digits for a port.
bool LooksLikeAddress(const std::string& text) {
  // Strict enough to tell an address from a command's own argument: 0.1 has no colon and does not
  // match. IPv6 needs its brackets.
  static const std::regex address(R"((\[[0-9A-Fa-f:.]+\]|[^,\[\]:]+):\d+)");
  return std::regex_match(text, address);
}

}  // namespace

std::optional<HubAddress> TakeHubOption(Arguments* args) {
  for (std::size_t i = 0; i < args->size(); ++i) {
    std::string value;
    if ((*args)[i].rfind("--hub=", 0) == 0) {
      value = (*args)[i].substr(6);
    } else if ((*args)[i] == "--hub") {
      // The value is optional: if the next argument is no address, it stays in `args` and the
      // default hub is used.
      if (i + 1 < args->size() && LooksLikeAddress((*args)[i + 1])) {
        value = (*args)[i + 1];
        // The value goes first, while index i still points at --hub.
        args->erase(args->begin() + static_cast<std::ptrdiff_t>(i) + 1);
      }
    } else {
      continue;
    }
    args->erase(args->begin() + static_cast<std::ptrdiff_t>(i));
    HubAddress hub;
    if (value.empty()) return hub;
    if (!LooksLikeAddress(value)) throw UsageError("--hub: '" + value + "': write HOST:PORT");
    // The last colon starts the port, since an IPv6 host has colons itself: [::1]:29536 splits
    // into [::1] and 29536.
    const std::size_t colon = value.rfind(':');
    std::string host = value.substr(0, colon);
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    hub.host = host;
    hub.port = static_cast<std::uint16_t>(
        ParseUnsigned(value.substr(colon + 1), "--hub's port", 1, 65535));
    return hub;
  }
  return std::nullopt;
}

OptionSpec HubOptionSpec() {
  return {"--hub", "[HOST:PORT]", "through korlin-hub (default 127.0.0.1:29536), not the adapter"};
}

std::unique_ptr<ChannelLink> HubLink(const HubAddress& hub, std::uint32_t device, int channel) {
  return std::make_unique<Hub>(hub, device, channel);
}

std::unique_ptr<ChannelLink> OpenChannelLink(const std::optional<HubAddress>& hub,
                                             const ChannelRef& ref, const ChannelSetup& setup,
                                             std::unique_ptr<Device>* device) {
  // With a hub, `setup` is not used and `device` is left untouched.
  if (hub) return HubLink(*hub, ref.device, ref.channel);
  *device = std::make_unique<Device>(ref.device);
  (*device)->StartChannel(ref.channel, setup);
  return LibraryLink(**device, ref.channel, /*stampUnit=*/100e-6);
}

HubStatistics::HubStatistics(const HubAddress& hub, std::uint32_t device, int channel)
    : connection_(std::make_unique<HubConnection>(
          hub, InterfaceName(device, static_cast<std::uint32_t>(channel)), "controlmode")) {
  // No answer is awaited here; the hub's stat groups are picked up by Read.
  connection_->Send("< statistics 100 >");
}

// Defined here because the unique_ptr can delete a HubConnection only where the class is complete;
// the header just declares it.
HubStatistics::~HubStatistics() = default;

// Drains the waiting reports so that `counters` ends up with the newest. The first may take up to
// a second. False means the connection closed or no report came in that time, and without a report
// `counters` is unchanged.
bool HubStatistics::Read(HubCounters* counters) {
  // The numbers follow the field order of HubCounters, so 800 100 80 10 gives rxBytes 800 and
  // txFrames 10. Further numbers are accepted and ignored.
  static const std::regex stat(R"(< stat (\d+) (\d+) (\d+) (\d+)(?: \d+)* >)");
  std::string group;
  bool got = false;
  double wait = 1.0;  // for the first; then what is there already
  while (true) {
    const HubConnection::Got next = connection_->Next(wait, &group);
    if (next == HubConnection::Got::kClosed) return false;
    if (next == HubConnection::Got::kTimeout) return got;
    std::smatch m;
    if (std::regex_match(group, m, stat)) {
      *counters = {std::stoull(m[1].str()), std::stoull(m[2].str()), std::stoull(m[3].str()),
                   std::stoull(m[4].str())};
      got = true;
      wait = 0.001;
    }
  }
}

}  // namespace korlin::tools
