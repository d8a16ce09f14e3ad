#include "middleware/tokens.h"

#include <chrono>
#include <utility>

#include "base/settings.h"
#include "middleware/auth.h"

namespace middleware {

// Each secret is read once, on first use; the initialisation of a function-local
// static is thread-safe, and the value is never written again.
const std::string& jwtSecret() {
  static const std::string secret = base::setting("JWT_SECRET");
  return secret;
}

const std::string& jwtRefreshSecret() {
  static const std::string secret = base::setting("JWT_REFRESH_SECRET");
  return secret;
}

TokenPair generateTokens(const models::ObjectId& userId, const std::string& email) {
  // Both times are whole seconds, truncated.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  JWTClaims claims;
  claims.UserID = userId.hex();
  claims.Email = email;
  claims.IssuedAt = static_cast<double>(now);

  TokenPair pair;
  claims.ExpiresAt = static_cast<double>(now + kAccessLifetime);
  std::string access = signToken(claims, jwtSecret());
  if (access.empty()) {
    pair.error = "failed to sign access token";
    return pair;
  }
  claims.ExpiresAt = static_cast<double>(now + kRefreshLifetime);
  std::string refresh = signToken(claims, jwtRefreshSecret());
  if (refresh.empty()) {
    pair.error = "failed to sign refresh token";
    return pair;
  }
  pair.access = std::move(access);
  pair.refresh = std::move(refresh);
  return pair;
}

}  // namespace middleware
