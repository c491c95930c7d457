// SPDX-License-Identifier: MIT
// Who may use the web view. On loopback alone, this machine's browsers; on
// any other address, only a request that carries the token (the
// Authorization header "Bearer TOKEN", the cookie the page's first load
// sets, or "?token=TOKEN"). Either way a request must name this hub in its
// Host header (an IP address, localhost, or a name it was given), so a page
// whose name was rebound to this address is refused, and one that acts
// (a POST, the live stream) must come from the hub's own page: an Origin
// header, when there is one, must be this hub's own. A read of the hub's
// API (state, recordings) that a browser marks as made by another site's
// page is refused too: such a page cannot see the answer, but could make
// the hub build a recording's download for it again and again.
#ifndef KORLIN_HUB_WEB_ACCESS_H_
#define KORLIN_HUB_WEB_ACCESS_H_

#include <string>
#include <vector>

namespace korlin::hub::web {

struct AccessSettings {
  bool loopbackOnly = true;            // the web view listens on loopback
  std::string token;                   // empty: no token asked for
  std::vector<std::string> hostNames;  // names a Host header may use besides addresses
  unsigned short port = 0;             // the listening port, for the cookie's name
};

// What a request shows of itself.
struct RequestFacts {
  std::string host;           // the Host header
  std::string origin;         // the Origin header, empty when absent
  std::string authorization;  // the Authorization header
  std::string cookie;         // the Cookie header
  std::string queryToken;     // the target's token= parameter
  std::string fetchSite;      // the Sec-Fetch-Site header, empty when absent
  bool acts = false;          // a POST or the live stream
  bool api = false;           // the target lies under /api/
};

struct Verdict {
  unsigned status = 0;  // 0: admitted; 401 or 403 otherwise
  std::string message;
};

class AccessPolicy {
 public:
  explicit AccessPolicy(AccessSettings settings);

  Verdict Check(const RequestFacts& request) const;
  // The token came in the query: the page's cookie, for the answer.
  std::string SetCookie() const;
  bool TokenRequired() const { return !settings_.token.empty(); }
  const std::string& Token() const { return settings_.token; }

 private:
  bool HostAllowed(const std::string& host) const;
  bool TokenMatches(const std::string& candidate) const;
  std::string CookieName() const;

  const AccessSettings settings_;
};

// A random token of 32 hexadecimal digits.
std::string NewToken();

// "name=value" of a "?a=b&token=..." target, decoded; empty when absent.
std::string QueryValue(const std::string& target, const std::string& name);
// `value` for such a target: every character but letters, digits and
// "-._~" as %XX, so that a token with "+", "&", "#" or "%" comes back as it is.
std::string QueryEscaped(const std::string& value);
// The path of a target, without its query.
std::string TargetPath(const std::string& target);

}  // namespace korlin::hub::web

#endif  // KORLIN_HUB_WEB_ACCESS_H_
