/*
 * Handles a user's own record, the search for users and the avatar images. Each handler but the
 * public avatar one runs its steps on a Request and tests r.failed() before it relies on their
 * results. Profile edits and avatar uploads share one path, which sets the fields, reads the
 * record back and answers with it, while a password change answers only a message. An upload
 * writes the image into the user's folder first and the public URL into the record second. Both
 * avatar routes read from that folder, one by the caller's id, the other by the id in the path.
 */
#include "handlers/users.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/kit.h"
#include "handlers/password.h"
#include "handlers/storage.h"
#include "models/codec.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

using database::Fields;
using database::nonEmpty;
using database::Patch;
using database::Records;
using database::where;
using models::ObjectId;
using models::User;

namespace {

constexpr int kSearchSeconds = 5;

// Shared by UpdateMe and UploadUserAvatar, so a failed update is worded alike in both.
constexpr UpdateTexts kUserUpdate{.notFound = "User not found",
                                  .failed = "Failed to update user",
                                  .reloadFailed = "Failed to fetch updated user"};
constexpr int64_t kSearchLimit = 10;

struct ChangePasswordBody {
  std::string CurrentPassword;
  std::string NewPassword;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&ChangePasswordBody::CurrentPassword, "current_password"),
        models::bodyField(&ChangePasswordBody::NewPassword, "new_password"),
    };
    return t;
  }
};

// What the search shows of each user.
const models::View<User>& searchView() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto v = models::view(&User::ID, &User::Name, &User::Email);
  return v;
}

}  // namespace

void GetMe(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const User user = r.mustFind<User>(me, "User not found", "Failed to fetch user");
  if (r.failed()) return;
  ctx.json(200, models::toJson(user));
}

void UpdateMe(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  // Empty or absent keys leave their fields as they are.
  Patch<User> patch{nonEmpty(&User::Name), nonEmpty(&User::Email), nonEmpty(&User::AvatarURL)};
  r.bind(patch, "Invalid request body");
  if (r.failed()) return;

  // An e-mail is a sign-in name: it may not be taken from another account.
  if (patch.given(&User::Email)) {
    // The $ne term leaves the caller's own record out, so sending one's present e-mail again is no
    // conflict. The check comes before the write, so a 409 changes nothing.
    const bool taken = r.exists<User>(where(&User::Email, patch.record().Email)
                                          .add(&User::ID, database::Document().add("$ne", me)),
                                      "Failed to update user");
    if (r.failed()) return;
    if (taken) return ctx.error(409, "Email already in use");
  }

  const User user = r.setAndReload<User>(me, patch.set(), kUserUpdate);
  if (r.failed()) return;
  ctx.json(200, models::toJson(user));
}

void ChangePassword(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const auto body = r.body<ChangePasswordBody>("Invalid request body");
  r.require(!body.CurrentPassword.empty() && !body.NewPassword.empty(), 400,
            "current_password and new_password are required");
  // Asked only while nothing has failed, so a missing field keeps its own message. An empty text
  // means the password is acceptable. This comes before the stored hash is compared: an
  // unacceptable new password gets 400 even when the current one is wrong.
  const std::string_view why = r.failed() ? "" : passwordProblem(body.NewPassword);
  r.require(why.empty(), 400, why);
  const User user = r.mustFind<User>(me, "User not found", "Failed to fetch user");
  if (r.failed()) return;

  if (!checkPassword(body.CurrentPassword, user.PasswordHash)) {
    return ctx.error(401, "Current password is incorrect");
  }
  PasswordHash hashed = hashPassword(body.NewPassword);
  if (!hashed.error.empty()) return ctx.error(500, "Failed to hash password");

  const auto matched =
      r.setStamped<User>(database::byId(me), Fields<User>().add(&User::PasswordHash, hashed.hash),
                         "Failed to update password");
  // An empty result is a failed write and must be tested before it is dereferenced. A count of 0
  // means the record has gone since it was read above.
  if (!matched || !r.require(*matched > 0, 404, "User not found")) return;
  ctx.message(200, "Password updated successfully");
}

void SearchUsers(web::Ctx& ctx) {
  const std::string q = ctx.query("q");
  // An empty pattern would match every user, so this answers an empty list without asking the
  // store.
  if (q.empty()) return ctx.json(200, "[]");

  Request r(ctx, kSearchSeconds);
  // The query is matched as plain text anywhere in the field: "a.b" finds "xA.By" but not "axb".
  const database::Regex pattern{literalPattern(q), "i"};
  database::Array either;
  either.push(where(&User::Name, pattern));
  either.push(where(&User::Email, pattern));
  database::FindOptions opts;
  // No sort is set, so with more matches than this the store decides which ones are returned.
  opts.limit = kSearchLimit;

  // A user that does not decode ends the list with the users read before it.
  const auto found =
      r.find<User>(database::Document().add("$or", either), "Failed to search users", opts);
  if (r.failed()) return;
  ctx.json(200, models::toJsonArray(found.value, searchView()));
}

void UploadUserAvatar(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const web::UploadedFile* file = r.formFile("file", "No file provided");
  // A missing file gives an empty extension here; the pointer is dereferenced only after the
  // r.failed() test below.
  const std::string ext = file ? lowerExtension(file->filename) : "";
  r.require(isAllowedImageExt(ext), 400, "Invalid image type");
  // The image is public once on disk: it goes there only for an account that the
  // store has, and while the store answers.
  r.mustFind<User>(me, "User not found", "Failed to update user");
  if (r.failed()) return;

  if (!storeImage(ctx, "UploadUserAvatar", userFolder(me), "avatar", ext, *file)) return;

  // The URL has no extension and depends only on the id, so it stays the same when a later upload
  // has another image type.
  const User user = r.setAndReload<User>(
      me, Fields<User>().add(&User::AvatarURL, "/api/avatar/" + me.hex()), kUserUpdate);
  if (r.failed()) return;
  ctx.json(200, models::toJson(user));
}

void ServeUserAvatar(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  if (r.failed()) return;
  if (!sendImage(ctx, userFolder(me), "avatar")) ctx.error(404, "Avatar not found");
}

void ServePublicAvatar(web::Ctx& ctx) {
  const std::string_view text = ctx.param("userId");
  // The text becomes part of a path below, so it must first parse as an id.
  if (!ObjectId::parse(text)) return ctx.error(400, "Invalid user ID");
  // The folder is named by the text as given: an id in upper-case hex names no
  // folder, since folders are written in lower case.
  const std::string folder = std::string(kStorageRoot) + "/users/" + std::string(text);
  if (!sendImage(ctx, folder, "avatar")) return ctx.error(404, "Avatar not found");
  // Set only once an image was found, so a 404 does not get this lifetime. As the URL never
  // changes, a cache may show the former avatar for up to 3600 seconds after an upload.
  ctx.setHeader("Cache-Control", "public, max-age=3600");
}

void profileRoutes(Groups& g) {
  g.users.get("/me", {GetMe});
  g.users.put("/me", {UpdateMe});
  // The one route here marked with kPasswordHashing: its handler checks one password hash and
  // computes another.
  g.users.put("/me/password", {ChangePassword}, web::kPasswordHashing);
  g.users.get("/search", {SearchUsers});
  g.users.post("/me/avatar", {UploadUserAvatar});
  g.users.get("/me/avatar", {ServeUserAvatar});
  // Any user's avatar, without a token.
  g.api.get("/avatar/:userId", {ServePublicAvatar});
}

}  // namespace handlers
