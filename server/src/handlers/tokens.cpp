// Token issue and the two token secrets.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "handlers/auth.h"
#include "middleware/auth.h"

namespace handlers {

namespace {

std::string readSetting(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Access tokens live 15 minutes, refresh tokens 7 days.
constexpr int64_t kAccessLifetime = 900;
constexpr int64_t kRefreshLifetime = 604800;

}  // namespace

// Each secret is read once, on first use; the initialisation of a function-local
// static is thread-safe, and the value is never written again.
std::string jwtSecret() {
  static const std::string secret = readSetting("JWT_SECRET");
  return secret;
}

std::string jwtRefreshSecret() {
  static const std::string secret = readSetting("JWT_REFRESH_SECRET");
  return secret;
}

TokenPair generateTokens(const models::User& user) {
  // Both times are whole seconds, truncated.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  middleware::JWTClaims claims;
  claims.UserID = user.ID.hex();
  claims.Email = user.Email;
  claims.IssuedAt = static_cast<double>(now);

  TokenPair pair;
  claims.ExpiresAt = static_cast<double>(now + kAccessLifetime);
  std::string access = middleware::signToken(claims, jwtSecret());
  if (access.empty()) {
    pair.error = "failed to sign access token";
    return pair;
  }
  claims.ExpiresAt = static_cast<double>(now + kRefreshLifetime);
  std::string refresh = middleware::signToken(claims, jwtRefreshSecret());
  if (refresh.empty()) {
    pair.error = "failed to sign refresh token";
    return pair;
  }
  pair.access = std::move(access);
  pair.refresh = std::move(refresh);
  return pair;
}

}  // namespace handlers
