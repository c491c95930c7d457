// SPDX-License-Identifier: MIT

#include "hub/net/address_rules.h"

#include <cstdlib>

namespace korlin::hub::net {
namespace {

// Parses addresses, ports and CIDR blocks from text and decides which peers an allow list admits.
// Both text parsers leave the address to Boost.Asio and the number after it to one strict decimal
// parser, and return false with a message when either fails. Plain turns an IPv4-mapped address
// into IPv4 before a block is stored, a peer is compared or tested for loopback, or an endpoint is
// printed, so those steps see one form per host; ParseEndpoint keeps the form as written.
bool ParseUnsigned(const std::string& text, unsigned long most, unsigned long* value) {
  // Five digits hold 65535 and cannot overflow strtoul; leading zeros count, so 00080 passes and
  // 000080 does not.
  if (text.empty() || text.size() > 5) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  *value = std::strtoul(text.c_str(), nullptr, 10);
  return *value <= most;
}

// Whether the first `prefix` bits of the two byte strings agree.
template <typename Bytes>
bool SamePrefix(const Bytes& a, const Bytes& b, unsigned prefix) {
  for (std::size_t i = 0; i < a.size() && prefix > 0; ++i) {
    const unsigned bits = prefix >= 8 ? 8 : prefix;
    // With prefix 20, two bytes are compared whole, the third under 0xF0 and the fourth not at
    // all; prefix 0 matches everything.
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

}  // namespace

bool ParseEndpoint(const std::string& text, bool portZero, boost::asio::ip::tcp::endpoint* endpoint,
                   std::string* error) {
  // The last colon splits off the port, so [::1]:29536 gives [::1] and 29536, while an unbracketed
  // ::1:29536 leaves ::1 as host and is refused below.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *error = "'" + text + "': write ADDRESS:PORT";
    return false;
  }
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    *error = "'" + text + "': an IPv6 address goes in brackets, [::1]:29536";
    return false;
  }
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  if (ec) {
    *error = "'" + text + "': '" + host + "' is not an IP address";
    return false;
  }
  unsigned long port = 0;
  if (!ParseUnsigned(text.substr(colon + 1), 65535, &port) || (port == 0 && !portZero)) {
    *error = "'" + text + "': the port is 1 to 65535";
    return false;
  }
  *endpoint = boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
  return true;
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const boost::asio::ip::address a = Plain(endpoint.address());
  // Appended piece by piece: "[" + a temporary makes g++ 12 warn (-Wrestrict).
  std::string text;
  if (a.is_v6()) text += '[';
  text += a.to_string();
  if (a.is_v6()) text += ']';
  text += ':';
  text += std::to_string(endpoint.port());
  return text;
}

boost::asio::ip::address Plain(const boost::asio::ip::address& address) {
  // The is_v6 test must come first, because to_v6 throws on an IPv4 address.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool IsLoopback(const boost::asio::ip::address& address) { return Plain(address).is_loopback(); }

bool AllowList::Add(const std::string& cidr, std::string* error) {
  const std::size_t slash = cidr.find('/');
  boost::system::error_code ec;
  const boost::asio::ip::address written = boost::asio::ip::make_address(cidr.substr(0, slash), ec);
  if (ec) {
    *error = "'" + cidr + "': write ADDRESS/PREFIX, for example 192.168.7.0/24";
    return false;
  }
  // Peers are compared as Plain gives them, so a block of IPv4-mapped
  // addresses (::ffff:10.0.0.0/104) is the IPv4 block of its last 32 bits.
  const boost::asio::ip::address network = Plain(written);
  // A mapped block counts its prefix from the start of the IPv6 form, whose first 96 bits are
  // fixed: /104 is stored as 104 - 96 = 8, and anything under /96 is refused.
  const unsigned long mapped = written.is_v6() && network.is_v4() ? 96 : 0;
  const unsigned long most = (network.is_v4() ? 32 : 128) + mapped;
  // Without a slash the full length stands, which makes a block of one host.
  unsigned long prefix = most;
  if (slash != std::string::npos &&
      (!ParseUnsigned(cidr.substr(slash + 1), most, &prefix) || prefix < mapped)) {
    *error =
        "'" + cidr + "': the prefix is " + std::to_string(mapped) + " to " + std::to_string(most);
    return false;
  }
  blocks_.push_back({network, static_cast<unsigned>(prefix - mapped)});
  return true;
}

bool AllowList::Admits(const boost::asio::ip::address& peer) const {
  const boost::asio::ip::address a = Plain(peer);
  if (a.is_loopback()) return true;
  for (const Block& b : blocks_) {
    // Families are matched before the conversions, which throw on the wrong one.
    if (a.is_v4() && b.network.is_v4() &&
        SamePrefix(a.to_v4().to_bytes(), b.network.to_v4().to_bytes(), b.prefix)) {
      return true;
    }
    if (a.is_v6() && b.network.is_v6() &&
        SamePrefix(a.to_v6().to_bytes(), b.network.to_v6().to_bytes(), b.prefix)) {
      return true;
    }
  }
  return false;
}

}  // namespace korlin::hub::net
