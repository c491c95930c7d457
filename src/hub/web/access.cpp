// SPDX-License-Identifier: MIT

#include "hub/web/access.h"

#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <random>

namespace korlin::hub::web {
namespace {

// Decides whether a web request is admitted, and handles the token and query text this needs.
// AccessPolicy::Check tests the Host name, then the Origin of acting requests, then Sec-Fetch-Site
// for the API, and the token last; the first failure gives the verdict. With no token configured,
// the first three are the whole test. Host names are compared in lower case. QueryEscaped and
// Decoded undo each other, so a token survives the trip through a query.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The name of "name", "name:port", "[v6]" or "[v6]:port"; empty when the
// text is none of these.
std::string HostName(const std::string& host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return {};
    const std::string rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return {};
    // For "[v6]:80" the bracket closes at index 3, so 2 characters from index 1 give "v6". What
    // follows the colon is not looked at.
    return host.substr(1, close - 1);
  }
  const std::size_t colon = host.find(':');
  // Two colons without brackets leave it open where an address would end and a port begin, so the
  // text is not accepted.
  if (colon != std::string::npos && host.find(':', colon + 1) != std::string::npos) return {};
  return Lower(host.substr(0, colon));
}

// make_address only parses literal addresses and looks nothing up, so a host name gives false here
// and is left to the list of names.
bool IsAddress(const std::string& name, bool loopbackOnly) {
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(name, ec);
  if (ec) return false;
  return !loopbackOnly || address.is_loopback();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes 4 * 16 + 1 = 65, the letter A. A percent sign without two hexadecimal digits
// behind it stays as it is, and "+" becomes a space.
std::string Decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

}  // namespace

AccessPolicy::AccessPolicy(AccessSettings settings) : settings_(std::move(settings)) {}

// An unusable Host gives an empty name and is refused before the list is searched, so an empty
// entry there cannot match it. On loopback another address can still pass by being listed.
bool AccessPolicy::HostAllowed(const std::string& host) const {
  const std::string name = HostName(host);
  if (name.empty()) return false;
  if (name == "localhost" || IsAddress(name, settings_.loopbackOnly)) return true;
  for (const std::string& allowed : settings_.hostNames) {
    if (Lower(allowed) == name) return true;
  }
  return false;
}

// Check calls this only with a token configured, so an empty candidate, as from a request without
// one, fails on its length.
bool AccessPolicy::TokenMatches(const std::string& candidate) const {
  const std::string& token = settings_.token;
  if (candidate.size() != token.size()) return false;
  unsigned char difference = 0;  // the same time whatever the first wrong digit
  for (std::size_t i = 0; i < token.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (candidate[i] ^ token[i]));
  }
  return difference == 0;
}

// Browsers do not separate cookies by port, so two hubs under one host name would overwrite each
// other's token. Port 8080 gives "korlin_hub_8080".
std::string AccessPolicy::CookieName() const {
  return "korlin_hub_" + std::to_string(settings_.port);  // one per hub of a machine
}

// HttpOnly hides the token from page scripts; with SameSite=Strict the browser leaves it out of
// requests that another site starts.
std::string AccessPolicy::SetCookie() const {
  return CookieName() + "=" + settings_.token + "; Path=/; HttpOnly; SameSite=Strict";
}

Verdict AccessPolicy::Check(const RequestFacts& request) const {
  if (!HostAllowed(request.host)) {
    return {403, "the Host header '" + request.host + "' does not name this hub"};
  }
  // The comparison includes the port, so a page served from another port of the same host is
  // refused too. A missing Origin passes, as clients other than browsers usually send none.
  if (request.acts && !request.origin.empty() &&
      Lower(request.origin) != "http://" + Lower(request.host)) {
    return {403,
            "requests from the page of another site are refused (Origin " + request.origin + ")"};
  }
  if (request.api && (request.fetchSite == "cross-site" || request.fetchSite == "same-site")) {
    return {403, "the page of another site may not use this hub (Sec-Fetch-Site " +
                     request.fetchSite + ")"};
  }
  if (settings_.token.empty()) return {};
  bool admitted = TokenMatches(request.queryToken);
  const std::string bearer = "Bearer ";
  if (!admitted && request.authorization.rfind(bearer, 0) == 0) {
    admitted = TokenMatches(request.authorization.substr(bearer.size()));
  }
  if (!admitted) {
    const std::string key = CookieName() + "=";
    // Cookies are separated by ";" and usually a space, which is stripped. The key ends in "=", so
    // a hub on port 80 does not take "korlin_hub_8080=" for its own. The search goes on after a
    // mismatch, since a name may occur twice.
    for (std::size_t at = 0; at < request.cookie.size();) {
      std::size_t end = request.cookie.find(';', at);
      if (end == std::string::npos) end = request.cookie.size();
      std::string pair = request.cookie.substr(at, end - at);
      pair.erase(0, pair.find_first_not_of(' '));
      if (pair.rfind(key, 0) == 0 && TokenMatches(pair.substr(key.size()))) admitted = true;
      at = end + 1;
    }
  }
  if (!admitted) return {401, "this hub's web view needs its token"};
  return {};
}

std::string NewToken() {
  std::random_device random;
  static const char kDigits[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = random();
    // Each 32-bit word gives 8 digits, lowest four bits first: a word ending in 2F starts with
    // "f2".
    for (int d = 0; d < 8; ++d, word >>= 4) token += kDigits[word & 0x0F];
  }
  return token;
}

std::string QueryValue(const std::string& target, const std::string& name) {
  const std::size_t question = target.find('?');
  if (question == std::string::npos) return {};
  const std::string query = target.substr(question + 1);
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    // The first match wins, and the "=" keeps "token" from matching "tokens=". A parameter with an
    // empty value looks the same to the caller as a missing one.
    if (pair.rfind(name + "=", 0) == 0) return Decoded(pair.substr(name.size() + 1));
    at = end + 1;
  }
  return {};
}

std::string QueryEscaped(const std::string& value) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    // A negative char would be an invalid argument for isalnum and a wrong index below. "+" is
    // 0x2B and becomes "%2B", which Decoded turns back into "+", not a space.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0x0F];
    }
  }
  return out;
}

std::string TargetPath(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace korlin::hub::web
