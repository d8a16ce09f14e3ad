// Registration, login, refresh and logout.
#include <array>
#include <string>

#include "database/database.h"
#include "handlers/auth.h"
#include "handlers/common.h"
#include "handlers/password.h"
#include "json/writer.h"
#include "middleware/auth.h"
#include "models/codec.h"
#include "web/ctx.h"

namespace handlers {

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
std::string tokenPairAnswer(const TokenPair& pair, const models::User& user) {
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
  RegisterBody body;
  if (!ctx.bind(body)) return ctx.error(400, "Invalid request body");
  if (body.Name.empty() || body.Email.empty() || body.Password.empty()) {
    return ctx.error(400, "Name, email and password are required");
  }

  database::Deadline dl = database::Deadline::seconds(kRequestSeconds);
  const database::Collection users = database::GetCollection(models::User::kCollection);

  // A failed lookup is not reported: the insert below decides.
  database::FindOneResult existing =
      users.findOne(dl, database::Document().add("email", body.Email));
  if (existing.status.ok && existing.doc) return ctx.error(409, "Email already in use");

  PasswordHash hashed = hashPassword(body.Password);
  if (!hashed.error.empty()) return ctx.error(500, "Failed to hash password");

  models::User user;
  user.ID = models::ObjectId::generate();
  user.Name = body.Name;
  user.Email = body.Email;
  user.PasswordHash = std::move(hashed.hash);
  user.CreatedAt = models::Time::now();
  user.UpdatedAt = user.CreatedAt;
  if (!users.insert(dl, user).ok) return ctx.error(500, "Failed to create user");

  TokenPair pair = generateTokens(user);
  if (!pair.error.empty()) return ctx.error(500, "Failed to generate tokens");
  ctx.json(201, tokenPairAnswer(pair, user));
}

void Login(web::Ctx& ctx) {
  LoginBody body;
  if (!ctx.bind(body)) return ctx.error(400, "Invalid request body");
  if (body.Email.empty() || body.Password.empty()) {
    return ctx.error(400, "Email and password are required");
  }

  database::Deadline dl = database::Deadline::seconds(kRequestSeconds);
  const database::Collection users = database::GetCollection(models::User::kCollection);

  auto [status, user] =
      users.findOneAs<models::User>(dl, database::Document().add("email", body.Email));
  if (!status.ok || !user) return ctx.error(401, "Invalid credentials");
  if (!checkPassword(body.Password, user->PasswordHash)) {
    return ctx.error(401, "Invalid credentials");
  }

  TokenPair pair = generateTokens(*user);
  if (!pair.error.empty()) return ctx.error(500, "Failed to generate tokens");
  ctx.json(200, tokenPairAnswer(pair, *user));
}

void RefreshToken(web::Ctx& ctx) {
  RefreshBody body;
  if (!ctx.bind(body) || body.RefreshToken.empty()) {
    return ctx.error(400, "refresh_token is required");
  }
  auto claims = middleware::verifyToken(body.RefreshToken, jwtRefreshSecret());
  if (!claims) return ctx.error(401, "Invalid or expired refresh token");

  database::Deadline dl = database::Deadline::seconds(kRequestSeconds);

  auto id = models::ObjectId::parse(claims->UserID);
  if (!id) return ctx.error(401, "Invalid token claims");

  // The new pair carries the user as now stored, so a changed e-mail is picked up.
  auto [status, user] = database::GetCollection(models::User::kCollection)
                            .findOneAs<models::User>(dl, database::Document().add("_id", *id));
  if (!status.ok || !user) return ctx.error(401, "User not found");

  TokenPair pair = generateTokens(*user);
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

}  // namespace handlers
