// The client's address behind trusted proxies: which entry of X-Forwarded-For is
// taken, and that nothing a client sends past an untrusted peer counts.
#include "web/client_address.h"

#include <gtest/gtest.h>

namespace {

using web::Header;
using web::ProxyList;

ProxyList proxies(std::string_view list) {
  ProxyList p;
  std::string problem;
  EXPECT_TRUE(p.assign(list, &problem)) << problem;
  return p;
}

TEST(ClientAddress, TakesTheLastEntryThatIsNoTrustedProxy) {
  const ProxyList trusted = proxies("127.0.0.1, ::1 ,10.0.0.7");
  struct Case {
    const char* name;
    std::string peer;
    std::vector<Header> headers;
    std::string address;
  };
  const Case cases[] = {
      {"a trusted peer passes the client on",
       "127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.9"}},
       "203.0.113.9"},
      {"what the client made up stays left of the proxy's entry",
       "127.0.0.1",
       {{"X-Forwarded-For", "1.2.3.4, 203.0.113.9"}},
       "203.0.113.9"},
      {"trusted proxies on the way are skipped",
       "127.0.0.1",
       {{"x-forwarded-for", "203.0.113.9, 10.0.0.7"}},
       "203.0.113.9"},
      {"several headers are one list",
       "127.0.0.1",
       {{"X-Forwarded-For", "1.2.3.4"}, {"X-Forwarded-For", "198.51.100.2"}},
       "198.51.100.2"},
      {"IPv6, in canonical text", "::1", {{"X-Forwarded-For", "2001:DB8:0:0::1"}}, "2001:db8::1"},
      {"an IPv4-mapped peer is its IPv4 address",
       "::ffff:127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.9"}},
       "203.0.113.9"},
      {"an untrusted peer is the address, whatever it sends",
       "198.51.100.7",
       {{"X-Forwarded-For", "203.0.113.9"}},
       "198.51.100.7"},
      {"no header", "127.0.0.1", {}, "127.0.0.1"},
      {"only trusted proxies",
       "127.0.0.1",
       {{"X-Forwarded-For", "10.0.0.7, 127.0.0.1"}},
       "127.0.0.1"},
      {"no address where one must be",
       "127.0.0.1",
       {{"X-Forwarded-For", "1.2.3.4, unknown"}},
       "127.0.0.1"},
      {"an address with a port is none",
       "127.0.0.1",
       {{"X-Forwarded-For", "203.0.113.9:443"}},
       "127.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web::clientAddress(c.peer, c.headers, trusted), c.address) << c.name;
  }
  // Without trusted proxies the header means nothing.
  EXPECT_EQ(web::clientAddress("127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}}, ProxyList()),
            "127.0.0.1");
}

TEST(ClientAddress, RefusesAListWithSomethingThatIsNoAddress) {
  for (const char* list : {"127.0.0.1, localhost", "10.0.0.0/8", "1.2.3.4:80", "::1, ::g"}) {
    ProxyList p;
    std::string problem;
    EXPECT_FALSE(p.assign(list, &problem)) << list;
    EXPECT_NE(problem.find("is no IP address"), std::string::npos) << list;
  }
  ProxyList p;
  std::string problem;
  EXPECT_TRUE(p.assign("", &problem));
  EXPECT_TRUE(p.empty());
}

}  // namespace
