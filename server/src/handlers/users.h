// The caller's own profile, user search and avatars.
//
// UpdateMe sets the non-empty name, email and avatar_url and refuses an e-mail that
// another account signs in with (409). SearchUsers answers at most 10
// {id, name, email} whose name or e-mail contains the query literally, letter case
// ignored. An avatar is stored as "avatar" + its lower-case extension in the user's
// owner folder (handlers/storage.h), replacing every avatar.* there; the public
// avatar route serves it without a token and lets it be cached for an hour.
#pragma once

#include "handlers/groups.h"

namespace web {
class Ctx;
}

namespace handlers {

void GetMe(web::Ctx& ctx);
void UpdateMe(web::Ctx& ctx);
void ChangePassword(web::Ctx& ctx);
void SearchUsers(web::Ctx& ctx);
void UploadUserAvatar(web::Ctx& ctx);
void ServeUserAvatar(web::Ctx& ctx);
void ServePublicAvatar(web::Ctx& ctx);

void profileRoutes(Groups& g);

}  // namespace handlers
