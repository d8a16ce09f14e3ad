// Accounts: registration, login, token refresh and logout.
//
// E-mail addresses and names are stored and compared exactly as sent. Passwords are
// kept only as bcrypt hashes (handlers/password.h); tokens are issued by
// middleware/tokens.h. Tokens are not stored, so logout changes nothing: a token
// stays valid until it expires.
#pragma once

#include "handlers/groups.h"

namespace web {
class Ctx;
}

namespace handlers {

void Register(web::Ctx& ctx);
void Login(web::Ctx& ctx);
void RefreshToken(web::Ctx& ctx);
void Logout(web::Ctx& ctx);

void accountRoutes(Groups& g);

}  // namespace handlers
