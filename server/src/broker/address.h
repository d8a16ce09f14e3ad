// Where the broker is: the REDIS_URL setting read into its parts.
//
//   redis://[[user]:password@]host[:port][/db]
//
// The host is a name, an IPv4 address or an IPv6 address in brackets; the port is
// 6379 and the database 0 unless given. User and password may be percent-encoded.
// The password is a secret: only describe() may be logged, and it leaves it out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace broker {

struct Address {
  std::string host;
  int port = 6379;
  std::string user;      // "" when the URL names none (Redis's default user)
  std::string password;  // "" when there is none: no AUTH is sent
  int db = 0;

  // "host:port/db", for the log.
  std::string describe() const;
};

// The address of a redis:// URL; nullopt with *problem set to the reason when the
// text is not one (the reason never repeats the password).
std::optional<Address> parseAddress(std::string_view url, std::string* problem);

}  // namespace broker
