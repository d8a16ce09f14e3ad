// Accounts and their tokens.
//
// Token issue: generateTokens makes the pair handed out at registration, login and
// refresh. Both tokens carry the user's id text and e-mail with "iat" = now (whole
// seconds); the access token expires 900 s (15 minutes) later and is signed with
// jwtSecret(), the refresh token 604800 s (7 days) later and is signed with
// jwtRefreshSecret(). Nothing in a token says which kind it is; only the secret does.
//
// The secrets are the settings JWT_SECRET and JWT_REFRESH_SECRET, read from the
// environment on first use and kept unchanged for the life of the process (start-up
// makes sure both are set before anything asks).
//
// The account routes of the "/api/auth" group:
//   Register      POST /api/auth/register  201 with a token pair and the user summary
//   Login         POST /api/auth/login     200 with the same answer
//   RefreshToken  POST /api/auth/refresh   200 with a new pair for a valid refresh token
//   Logout        POST /api/auth/logout    200; behind Protected, changes nothing
// E-mail addresses and names are stored and compared exactly as sent. Passwords are
// kept only as bcrypt hashes (handlers/password.h).
#pragma once

#include <string>

#include "models/records.h"

namespace web {
class Ctx;
}

namespace handlers {

// The raw bytes of the setting JWT_SECRET (access tokens).
std::string jwtSecret();
// The raw bytes of the setting JWT_REFRESH_SECRET (refresh tokens).
std::string jwtRefreshSecret();

// A freshly issued pair, or an error text (and no tokens).
struct TokenPair {
  std::string access;
  std::string refresh;
  std::string error;  // "" on success
};

// Issues an access and a refresh token for user (only ID and Email are read).
TokenPair generateTokens(const models::User& user);

void Register(web::Ctx& ctx);
void Login(web::Ctx& ctx);
void RefreshToken(web::Ctx& ctx);
void Logout(web::Ctx& ctx);

}  // namespace handlers
