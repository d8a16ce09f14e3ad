#include "broker/address.h"

#include <charconv>

#include "base/ascii.h"

namespace broker {

namespace {

constexpr std::string_view kScheme = "redis://";

// A decimal number from lo to hi, the whole text.
std::optional<int> number(std::string_view text, int lo, int hi) {
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so the test of end refuses "6379x".
  // A number too large for int shows in ec, and "-1" falls below lo.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < lo || n > hi) {
    return std::nullopt;
  }
  return n;
}

// Turns "p%40ss" into "p@ss" (4 * 16 + 0 = 64, the code of '@'); a '+' stays a '+'.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "%4" fails, as 0 + 2 >= 2, while "%40" passes with a size of 3.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = base::hexValue(text[i + 1]), lo = base::hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::string Address::describe() const {
  // parseAddress() stores an IPv6 host without its brackets. They are put back here, so that "::1"
  // reads "[::1]:6379/0" and the port stays distinct.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port) + "/" + std::to_string(db);
}

std::optional<Address> parseAddress(std::string_view url, std::string* problem) {
  auto fail = [&](std::string why) -> std::optional<Address> {
    *problem = std::move(why);
    return std::nullopt;
  };
  if (!base::startsWithIgnoreCase(url, kScheme)) {
    return fail("it does not start with redis://");
  }
  std::string_view rest = url.substr(kScheme.size());
  Address a;

  // Everything up to the first '/' is the authority; the path names the database.
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view path =
      authority.size() < rest.size() ? rest.substr(authority.size() + 1) : std::string_view();
  if (path.find_first_of("?#") != std::string_view::npos) return fail("it has a query or fragment");
  if (!path.empty()) {
    auto db = number(path, 0, 1 << 20);
    if (!db) return fail("its database is not a number");
    a.db = *db;
  }

  // The last '@' ends the credentials and the first ':' splits them, so a password may hold both
  // unescaped: "u:a:b@c@h" gives user "u", password "a:b@c" and host "h". A '/' has to be escaped,
  // as it has ended the authority already.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = credentials.find(':');
    // Decoded only after the split, so that an escaped ':' or '@' is never taken for a separator.
    auto user = percentDecoded(credentials.substr(0, colon));
    auto password = colon == std::string_view::npos ? std::optional<std::string>(std::string())
                                                    : percentDecoded(credentials.substr(colon + 1));
    if (!user || !password) return fail("its user or password has a malformed %-escape");
    // redis://secret@host: a lone part is the password, as Redis's own clients read it.
    if (colon == std::string_view::npos) std::swap(*user, *password);
    a.user = std::move(*user);
    a.password = std::move(*password);
  }

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    // For "[::1]:7000", close is 4, the host is "::1" and after is ":7000", which leaves the port
    // "7000".
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("its IPv6 address has no closing ]");
    a.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("it has text after its IPv6 address");
      port = after.substr(1);
      if (port.empty()) return fail("its port is empty");
    }
  } else {
    // An IPv6 address without brackets does not pass: "fe80::1" splits into the host "fe80" and
    // the port ":1", which is not a number.
    size_t colon = authority.find(':');
    a.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return fail("its port is empty");
    }
  }
  if (a.host.empty()) return fail("it names no host");
  if (!port.empty()) {
    auto p = number(port, 1, 65535);
    if (!p) return fail("its port is not a number from 1 to 65535");
    a.port = *p;
  }
  return a;
}

}  // namespace broker
