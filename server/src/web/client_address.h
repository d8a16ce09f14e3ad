// The client's address of a request: the connection's peer, or, when the peer is
// one of the proxies named by TRUSTED_PROXIES (a load balancer in front of several
// processes), the address that proxy passed on in X-Forwarded-For.
//
// The header is read from its end: each proxy appends the address it saw, so the
// last entry is what the nearest proxy saw, and an entry left of a proxy that is
// not trusted may be made up by the client. The address is the last entry that is
// not a trusted proxy itself; when the header is missing, names only trusted
// proxies or has an entry that is no IP address at that place, it is the peer. A
// peer that is not trusted is always the address, whatever it sends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/ctx.h"

namespace web {

class ProxyList {
 public:
  // From a comma-separated list of IPv4 and IPv6 addresses (blanks allowed around
  // each); false with *problem set when an entry is no address.
  bool assign(std::string_view list, std::string* problem);
  bool contains(std::string_view address) const;
  bool empty() const { return addresses_.empty(); }

 private:
  std::vector<std::string> addresses_;  // in canonical text
};

std::string clientAddress(std::string_view peer, const std::vector<Header>& headers,
                          const ProxyList& trusted);

// The server's own list, set once at start-up before it serves.
ProxyList& trustedProxies();

}  // namespace web
