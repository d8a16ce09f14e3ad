#include "web/client_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/ascii.h"

namespace web {

namespace {

// The canonical text of an IPv4 or IPv6 address (an IPv4-mapped IPv6 address as
// its IPv4 form, as the server writes the peers of its IPv4 listener); nullopt
// when the text is no address.
std::optional<std::string> canonical(std::string_view text) {
  text = base::trimBlanks(text);
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string t(text);
  char out[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? std::optional<std::string>(out)
                                                    : std::nullopt;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, t.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return inet_ntop(AF_INET, &v4, out, sizeof out) ? std::optional<std::string>(out)
                                                    : std::nullopt;
  }
  return inet_ntop(AF_INET6, &v6, out, sizeof out) ? std::optional<std::string>(out) : std::nullopt;
}

}  // namespace

bool ProxyList::assign(std::string_view list, std::string* problem) {
  std::vector<std::string> out;
  bool ok = true;
  base::forEachListElement(list, [&](std::string_view entry) {
    auto a = canonical(entry);
    if (!a) {
      *problem = std::string("\"").append(entry).append("\" is no IP address");
      ok = false;
      return false;
    }
    out.push_back(std::move(*a));
    return true;
  });
  if (ok) addresses_ = std::move(out);
  return ok;
}

bool ProxyList::contains(std::string_view address) const {
  auto a = canonical(address);
  return a && std::find(addresses_.begin(), addresses_.end(), *a) != addresses_.end();
}

std::string clientAddress(std::string_view peer, const std::vector<Header>& headers,
                          const ProxyList& trusted) {
  if (trusted.empty() || !trusted.contains(peer)) return std::string(peer);
  // Several headers of the name count as one list, in their order.
  std::vector<std::string_view> entries;
  for (const Header& h : headers) {
    if (!base::equalsIgnoreCase(h.name, "X-Forwarded-For")) continue;
    base::forEachListElement(h.value, [&](std::string_view e) {
      entries.push_back(e);
      return true;
    });
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    auto a = canonical(*it);
    if (!a) break;
    if (!trusted.contains(*a)) return *a;
  }
  return std::string(peer);
}

ProxyList& trustedProxies() {
  static ProxyList list;
  return list;
}

}  // namespace web
