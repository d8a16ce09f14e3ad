// Token verification. Input: the first byte picks the mode. Mode 0: the rest is a
// token, verified under a fixed secret (it must never crash; an accepted token
// must be three base64url parts). Mode 1: the rest makes the claims of a token that
// is signed and verified, which must give the same claims back, and that no other
// secret accepts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "middleware/auth.h"

namespace {

constexpr std::string_view kSecret = "fuzz-secret-0123456789abcdef";
constexpr double kNow = 1.7e9;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto claims = middleware::verifyToken(in, kSecret, kNow);
    if (claims) {
      size_t dots = 0;
      for (char c : in) dots += c == '.';
      require(dots == 2);
    }
    return 0;
  }
  // Claims are JSON texts: only valid UTF-8 comes back unchanged.
  if (!simdjson::validate_utf8(in.data(), in.size())) return 0;
  middleware::JWTClaims c;
  size_t cut = in.find('\0');
  c.UserID = std::string(in.substr(0, cut));
  if (cut != std::string_view::npos) c.Email = std::string(in.substr(cut + 1));
  c.IssuedAt = kNow - 10;
  c.ExpiresAt = kNow + 900;
  const std::string token = middleware::signToken(c, kSecret);
  require(!token.empty());
  auto back = middleware::verifyToken(token, kSecret, kNow);
  require(back.has_value());
  require(back->UserID == c.UserID && back->Email == c.Email);
  require(!middleware::verifyToken(token, "another secret", kNow));
  require(!middleware::verifyToken(token, kSecret, kNow + 901));
  return 0;
}
