// Registration, login, refresh and logout.
#include "handlers/auth.h"

#include <array>
#include <string>

#include "handlers/kit.h"
#include "handlers/password.h"
#include "json/writer.h"
#include "middleware/auth.h"
#include "middleware/tokens.h"
#include "models/codec.h"
#include "models/records.h"

namespace handlers {

using database::Records;
using database::where;
using middleware::TokenPair;
using models::User;

namespace {

struct RegisterBody {
  std::string Name;
  std::string Email;
  std::string Password;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&RegisterBody::Name, "name"),
        models::bodyField(&RegisterBody::Email, "email"),
        models::bodyField(&RegisterBody::Password, "password"),
    };
    return t;
  }
};

struct LoginBody {
  std::string Email;
  std::string Password;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&LoginBody::Email, "email"),
        models::bodyField(&LoginBody::Password, "password"),
    };
    return t;
  }
};

struct RefreshBody {
  std::string RefreshToken;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&RefreshBody::RefreshToken, "refresh_token"),
    };
    return t;
  }
};

// {"access_token", "refresh_token", "user": {"email", "id", "name"}}.
std::string tokenPairAnswer(const TokenPair& pair, const User& user) {
  return json::object({
      {"access_token", json::str(pair.access)},
      {"refresh_token", json::str(pair.refresh)},
      {"user", json::object({
                   {"email", json::str(user.Email)},
                   {"id", json::str(user.ID.hex())},
                   {"name", json::str(user.Name)},
               })},
  });
}

}  // namespace

void Register(web::Ctx& ctx) {
  Request r(ctx);
  const auto body = r.body<RegisterBody>("Invalid request body");
  r.require(!body.Name.empty() && !body.Email.empty() && !body.Password.empty(), 400,
            "Name, email and password are required");
  if (r.failed()) return;
  if (std::string_view why = passwordProblem(body.Password); !why.empty()) {
    return ctx.error(400, why);
  }

  const bool taken = r.exists<User>(where(&User::Email, body.Email), "Failed to create user");
  if (r.failed()) return;
  if (taken) return ctx.error(409, "Email already in use");

  PasswordHash hashed = hashPassword(body.Password);
  if (!hashed.error.empty()) return ctx.error(500, "Failed to hash password");

  User user;
  user.ID = models::ObjectId::generate();
  user.Name = body.Name;
  user.Email = body.Email;
  user.PasswordHash = std::move(hashed.hash);
  user.CreatedAt = models::Time::now();
  user.UpdatedAt = user.CreatedAt;
  // The unique e-mail index decides a race that the lookup above cannot see.
  const database::Status inserted = Records<User>().insert(r.dl(), user);
  if (inserted.isDuplicate()) return ctx.error(409, "Email already in use");
  if (!r.check(inserted, "Failed to create user")) return;

  TokenPair pair = middleware::generateTokens(user.ID, user.Email);
  if (!pair.error.empty()) return ctx.error(500, "Failed to generate tokens");
  ctx.json(201, tokenPairAnswer(pair, user));
}

void Login(web::Ctx& ctx) {
  Request r(ctx);
  const auto body = r.body<LoginBody>("Invalid request body");
  r.require(!body.Email.empty() && !body.Password.empty(), 400, "Email and password are required");
  if (r.failed()) return;

  // An unknown e-mail and a wrong password get the same answer, after the same
  // work: without an account the password is compared with a dummy hash, so the
  // time taken does not tell which e-mails have accounts. A store that could not be
  // asked says nothing of the e-mail: 503, never "Invalid credentials".
  const auto found = r.findOne<User>(where(&User::Email, body.Email), "Failed to sign in");
  if (r.failed()) return;
  if (!found) {
    checkPassword(body.Password, kDummyHash);
    return ctx.error(401, "Invalid credentials");
  }
  if (!checkPassword(body.Password, found->PasswordHash)) {
    return ctx.error(401, "Invalid credentials");
  }
  const User& user = *found;

  TokenPair pair = middleware::generateTokens(user.ID, user.Email);
  if (!pair.error.empty()) return ctx.error(500, "Failed to generate tokens");
  ctx.json(200, tokenPairAnswer(pair, user));
}

void RefreshToken(web::Ctx& ctx) {
  Request r(ctx);
  const auto body = r.body<RefreshBody>("refresh_token is required");
  r.require(!body.RefreshToken.empty(), 400, "refresh_token is required");
  if (r.failed()) return;
  auto claims = middleware::verifyToken(body.RefreshToken, middleware::jwtRefreshSecret());
  if (!claims) return ctx.error(401, "Invalid or expired refresh token");
  auto id = models::ObjectId::parse(claims->UserID);
  if (!id) return ctx.error(401, "Invalid token claims");

  // The new pair carries the user as now stored, so a changed e-mail is picked up.
  const auto found = r.findOne<User>(database::byId(*id), "Failed to refresh token");
  if (r.failed()) return;
  if (!found) return ctx.error(401, "User not found");
  const User& user = *found;
  TokenPair pair = middleware::generateTokens(user.ID, user.Email);
  if (!pair.error.empty()) return ctx.error(500, "Failed to generate tokens");
  ctx.json(200, json::object({
                    {"access_token", json::str(pair.access)},
                    {"refresh_token", json::str(pair.refresh)},
                }));
}

// Tokens are not stored, so there is nothing to end: they stay valid until expiry.
void Logout(web::Ctx& ctx) {
  ctx.message(200, "Logged out successfully");
}

void accountRoutes(Groups& g) {
  g.auth.post("/register", {Register}, web::kPasswordHashing);
  g.auth.post("/login", {Login}, web::kPasswordHashing);
  g.auth.post("/refresh", {RefreshToken});
  g.auth.post("/logout", {middleware::Protected, Logout}, web::kNonBlocking);
}

}  // namespace handlers
