#include "handlers/users.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "handlers/common.h"
#include "handlers/password.h"
#include "handlers/storage.h"
#include "log/log.h"
#include "models/codec.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

namespace {

constexpr int kSearchSeconds = 5;
constexpr int64_t kSearchLimit = 10;

struct UpdateMeBody {
  std::string Name;
  std::string Email;
  std::string AvatarURL;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&UpdateMeBody::Name, "name"),
        models::bodyField(&UpdateMeBody::Email, "email"),
        models::bodyField(&UpdateMeBody::AvatarURL, "avatar_url"),
    };
    return t;
  }
};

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

// One element of the search answer.
struct UserResult {
  models::ObjectId ID;
  std::string Name;
  std::string Email;

  static const auto& fields() {
    static const std::array t{
        models::field(&UserResult::ID, nullptr, "id"),
        models::field(&UserResult::Name, nullptr, "name"),
        models::field(&UserResult::Email, nullptr, "email"),
    };
    return t;
  }
};

database::Collection usersCollection() {
  return database::GetCollection(models::User::kCollection);
}

database::Document byId(const models::ObjectId& id) {
  return database::Document().add("_id", id);
}

// A pattern that matches text literally. Every ASCII punctuation character is
// escaped: a backslash before punctuation is a literal in both PCRE and Go's RE2
// syntax, while one before a letter, digit or blank can be an error or a class.
std::string literalPattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (std::ispunct(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

// Removes the regular files directly in folder whose name begins "avatar.".
// Entries of other kinds are left alone and nothing below the folder is visited.
// Failures are ignored: a stale file only means an older image may be found first.
void removeAvatars(const std::string& folder) {
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, 7) != "avatar.") continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    ::unlinkat(dirFd, entry->d_name, 0);
  }
  ::closedir(dir);  // closes dirFd too
}

// Sends the first avatar.<ext> of folder in the order of allowedImageExts.
bool sendAvatar(web::Ctx& ctx, const std::string& folder) {
  for (std::string_view ext : allowedImageExts) {
    if (ctx.sendFile(folder + "/avatar" + std::string(ext))) return true;
  }
  return false;
}

}  // namespace

void GetMe(web::Ctx& ctx) {
  auto caller = callerId(ctx);
  if (!caller) return;
  database::Deadline dl = database::Deadline::seconds(kRequestSeconds);
  auto [status, user] = usersCollection().findOneAs<models::User>(dl, byId(*caller));
  if (!status.ok || !user) return ctx.error(404, "User not found");
  ctx.json(200, models::toJson(*user));
}

void UpdateMe(web::Ctx& ctx) {
  auto caller = callerId(ctx);
  if (!caller) return;
  UpdateMeBody body;
  if (!ctx.bind(body)) return ctx.error(400, "Invalid request body");

  database::Deadline dl = database::Deadline::seconds(kRequestSeconds);
  const database::Collection users = usersCollection();

  // An e-mail is a sign-in name: it may not be taken from another account. As at
  // registration, a failed lookup is not reported.
  if (!body.Email.empty()) {
    database::FindOneResult other =
        users.findOne(dl, database::Document()
                              .add("email", body.Email)
                              .add("_id", database::Document().add("$ne", *caller)));
    if (other.status.ok && other.doc) return ctx.error(409, "Email already in use");
  }

  // Empty or absent keys leave their fields as they are.
  database::Document set;
  set.add("updated_at", models::Time::now());
  if (!body.Name.empty()) set.add("name", body.Name);
  if (!body.Email.empty()) set.add("email", body.Email);
  if (!body.AvatarURL.empty()) set.add("avatar_url", body.AvatarURL);
  database::UpdateResult updated =
      users.updateOne(dl, byId(*caller), database::Document().add("$set", set));
  if (!updated.status.ok) return ctx.error(500, "Failed to update user");

  auto [status, user] = users.findOneAs<models::User>(dl, byId(*caller));
  if (!status.ok || !user) return ctx.error(500, "Failed to fetch updated user");
  ctx.json(200, models::toJson(*user));
}

void ChangePassword(web::Ctx& ctx) {
  auto caller = callerId(ctx);
  if (!caller) return;
  ChangePasswordBody body;
  if (!ctx.bind(body)) return ctx.error(400, "Invalid request body");
  if (body.CurrentPassword.empty() || body.NewPassword.empty()) {
    return ctx.error(400, "current_password and new_password are required");
  }

  database::Deadline dl = database::Deadline::seconds(kRequestSeconds);
  const database::Collection users = usersCollection();
  auto [status, user] = users.findOneAs<models::User>(dl, byId(*caller));
  if (!status.ok || !user) return ctx.error(404, "User not found");

  if (!checkPassword(body.CurrentPassword, user->PasswordHash)) {
    return ctx.error(401, "Current password is incorrect");
  }
  PasswordHash hashed = hashPassword(body.NewPassword);
  if (!hashed.error.empty()) return ctx.error(500, "Failed to hash password");

  database::Document set;
  set.add("password_hash", hashed.hash).add("updated_at", models::Time::now());
  database::UpdateResult updated =
      users.updateOne(dl, byId(*caller), database::Document().add("$set", set));
  if (!updated.status.ok) return ctx.error(500, "Failed to update password");
  ctx.message(200, "Password updated successfully");
}

void SearchUsers(web::Ctx& ctx) {
  const std::string q = ctx.query("q");
  if (q.empty()) return ctx.json(200, "[]");

  database::Deadline dl = database::Deadline::seconds(kSearchSeconds);
  const database::Regex pattern{literalPattern(q), "i"};
  database::Array either;
  either.push(database::Document().add("name", pattern));
  either.push(database::Document().add("email", pattern));
  database::FindOptions opts;
  opts.limit = kSearchLimit;

  // A failed find gives []; a read that stops part way gives the users read so far.
  auto found =
      usersCollection().findAs<models::User>(dl, database::Document().add("$or", either), opts);
  std::vector<UserResult> results;
  if (found.started) {
    results.reserve(found.records.size());
    for (const models::User& u : found.records) results.push_back({u.ID, u.Name, u.Email});
  }
  ctx.json(200, models::toJsonArray(results));
}

void UploadUserAvatar(web::Ctx& ctx) {
  auto caller = callerId(ctx);
  if (!caller) return;
  const web::UploadedFile* file = ctx.formFile("file");
  if (file == nullptr) return ctx.error(400, "No file provided");
  const std::string ext = lowerExtension(file->filename);
  if (!isAllowedImageExt(ext)) return ctx.error(400, "Invalid image type");

  const std::string folder = userFolder(*caller);
  if (std::string err = makeFolders(folder); !err.empty()) {
    logging::printf("UploadUserAvatar MkdirAll error: {}", err);
    return ctx.error(500, "Failed to create storage directory");
  }
  removeAvatars(folder);
  if (std::string err = file->saveTo(folder + "/avatar" + ext); !err.empty()) {
    logging::printf("UploadUserAvatar SaveFile error: {}", err);
    return ctx.error(500, "Failed to save image");
  }

  database::Deadline dl = database::Deadline::seconds(kRequestSeconds);
  const database::Collection users = usersCollection();
  database::Document set;
  set.add("avatar_url", "/api/avatar/" + caller->hex()).add("updated_at", models::Time::now());
  database::UpdateResult updated =
      users.updateOne(dl, byId(*caller), database::Document().add("$set", set));
  if (!updated.status.ok) return ctx.error(500, "Failed to update user");

  auto [status, user] = users.findOneAs<models::User>(dl, byId(*caller));
  if (!status.ok || !user) return ctx.error(500, "Failed to fetch updated user");
  ctx.json(200, models::toJson(*user));
}

void ServeUserAvatar(web::Ctx& ctx) {
  auto caller = callerId(ctx);
  if (!caller) return;
  if (!sendAvatar(ctx, userFolder(*caller))) ctx.error(404, "Avatar not found");
}

void ServePublicAvatar(web::Ctx& ctx) {
  const std::string_view text = ctx.param("userId");
  if (!models::ObjectId::parse(text)) return ctx.error(400, "Invalid user ID");
  // The folder is named by the text as given: an id in upper-case hex names no
  // folder, since folders are written in lower case.
  const std::string folder = std::string(kStorageRoot) + "/users/" + std::string(text);
  if (!sendAvatar(ctx, folder)) return ctx.error(404, "Avatar not found");
  ctx.setHeader("Cache-Control", "public, max-age=3600");
}

}  // namespace handlers
