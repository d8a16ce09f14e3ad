// The caller's own profile, user search and avatars.
//
//   GetMe             GET  /api/users/me           the caller's User
//   UpdateMe          PUT  /api/users/me           sets the non-empty name, email and
//                                                  avatar_url; refuses an e-mail that
//                                                  another account signs in with (409)
//   ChangePassword    PUT  /api/users/me/password  needs the current password
//   SearchUsers       GET  /api/users/search?q=    at most 10 {id, name, email} whose
//                                                  name or e-mail contains q literally,
//                                                  letter case ignored
//   UploadUserAvatar  POST /api/users/me/avatar    multipart field "file"; replaces
//                                                  every avatar.* in the owner folder
//   ServeUserAvatar   GET  /api/users/me/avatar    the caller's image, no cache header
//   ServePublicAvatar GET  /api/avatar/:userId     any user's image, unguarded, cached
//                                                  for an hour
// Every route but the public avatar lies behind Protected. The avatar is stored as
// "avatar" + its lower-case extension in the user's owner folder (handlers/storage.h).
#pragma once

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

}  // namespace handlers
