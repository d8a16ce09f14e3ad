// Team avatars and banners: upload by admins, serving to members and to anyone.
#include <string>
#include <string_view>

#include "handlers/kit.h"
#include "handlers/storage.h"
#include "handlers/teams.h"
#include "models/codec.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

using database::Fields;
using models::ObjectId;
using models::Team;

namespace {

// Uploads have more time than the usual request.
constexpr int kUploadSeconds = 30;

// The public URL of a team image; it stays the same when the image is replaced.
std::string publicImageURL(const ObjectId& teamId, std::string_view imageType) {
  return "/api/team-media/" + teamId.hex() + "/" + std::string(imageType);
}

}  // namespace

void uploadTeamImage(web::Ctx& ctx, std::string_view imageType) {
  Request r(ctx, kUploadSeconds);
  r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  const int64_t flags = r.teamRole(teamId, RoleAdmin, "Insufficient permissions");
  const web::UploadedFile* file = r.formFile("file", "No file provided");
  const std::string ext = file ? lowerExtension(file->filename) : "";
  r.require(isAllowedImageExt(ext), 400, "Invalid image type");
  // The image is public once on disk: it goes there only for a team that the
  // store has, and while the store answers.
  constexpr UpdateTexts kTexts{.notFound = "Team not found", .failed = "Failed to update team"};
  r.mustFind<Team>(teamId, kTexts.notFound, kTexts.failed);
  if (r.failed()) return;

  if (!storeImage(ctx, "uploadTeamImage", teamFolder(teamId), imageType, ext, *file)) return;

  // The new image stays on disk when the record cannot be updated.
  std::string Team::*urlField = imageType == kTeamAvatar ? &Team::AvatarURL : &Team::BannerURL;
  const Team team = r.setAndReload<Team>(
      teamId, Fields<Team>().add(urlField, publicImageURL(teamId, imageType)), kTexts);
  const int64_t count = memberCount(r, teamId, kTexts.failed);
  if (r.failed()) return;
  ctx.json(200, teamDetailAnswer(team, count, flags));
}

void serveTeamImage(web::Ctx& ctx, std::string_view imageType) {
  Request r(ctx);
  r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  r.teamMember(teamId, "Access denied");
  if (r.failed()) return;
  if (!sendImage(ctx, teamFolder(teamId), imageType)) ctx.error(404, "Image not found");
}

void UploadTeamAvatar(web::Ctx& ctx) {
  uploadTeamImage(ctx, kTeamAvatar);
}
void UploadTeamBanner(web::Ctx& ctx) {
  uploadTeamImage(ctx, kTeamBanner);
}
void ServeTeamAvatar(web::Ctx& ctx) {
  serveTeamImage(ctx, kTeamAvatar);
}
void ServeTeamBanner(web::Ctx& ctx) {
  serveTeamImage(ctx, kTeamBanner);
}

void ServePublicTeamImage(web::Ctx& ctx) {
  const std::string_view text = ctx.param("teamId");
  if (!ObjectId::parse(text)) return ctx.error(400, "Invalid team ID");
  const std::string_view imageType = ctx.param("imageType");
  if (imageType != kTeamAvatar && imageType != kTeamBanner) {
    return ctx.error(400, "Invalid image type");
  }
  // The folder is named by the text as given: an id in upper-case hex names no
  // folder, since folders are written in lower case. The text is 24 hex digits, so
  // it cannot leave the teams folder.
  const std::string folder = std::string(kStorageRoot) + "/teams/" + std::string(text);
  if (!sendImage(ctx, folder, imageType)) return ctx.error(404, "Image not found");
  ctx.setHeader("Cache-Control", "public, max-age=3600");
}

void teamImageRoutes(Groups& g) {
  g.teams.post("/:teamId/avatar", {UploadTeamAvatar});
  g.teams.get("/:teamId/avatar", {ServeTeamAvatar});
  g.teams.post("/:teamId/banner", {UploadTeamBanner});
  g.teams.get("/:teamId/banner", {ServeTeamBanner});
  // Any team's images, without a token.
  g.api.get("/team-media/:teamId/:imageType", {ServePublicTeamImage});
}

}  // namespace handlers
