// Token issue and the two token secrets.
//
// generateTokens makes the pair handed out at registration, login and refresh.
// Both tokens carry the user's id text and e-mail with "iat" = now (whole seconds);
// the access token expires kAccessLifetime (900 s, 15 minutes) later and is signed
// with jwtSecret(), the refresh token kRefreshLifetime (604800 s, 7 days) later and
// is signed with jwtRefreshSecret(). Nothing in a token says which kind it is; only
// the secret does.
//
// The secrets are the settings JWT_SECRET and JWT_REFRESH_SECRET, read from the
// environment on first use and kept unchanged for the life of the process (start-up
// makes sure both are set before anything asks).
#pragma once

#include <cstdint>
#include <string>

#include "models/types.h"

namespace middleware {

inline constexpr int64_t kAccessLifetime = 900;
inline constexpr int64_t kRefreshLifetime = 604800;

// The raw bytes of the setting JWT_SECRET (access tokens).
const std::string& jwtSecret();
// The raw bytes of the setting JWT_REFRESH_SECRET (refresh tokens).
const std::string& jwtRefreshSecret();

// A freshly issued pair, or an error text (and no tokens).
struct TokenPair {
  std::string access;
  std::string refresh;
  std::string error;  // "" on success
};

// Issues an access and a refresh token for the user with that id and e-mail.
TokenPair generateTokens(const models::ObjectId& userId, const std::string& email);

}  // namespace middleware
