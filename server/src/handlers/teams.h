// Teams, their members and their images.
//
// A team's members are its TeamMember rows; the creator's row has RoleOwner. Owners
// and admins invite users by exact e-mail (the invitation takes effect at once and
// puts a "team_invite" notification into the invitee's inbox), change role flags
// (stored unchanged, any integer) and remove members; no write protects the last
// owner. Deleting a team removes only the team and its membership rows: its
// projects, docs, events, files, chat and images stay.
//
// Each team has an avatar and a banner image in its owner folder
// (handlers/storage.h), uploaded by admins, served to members, and served to anyone
// by the public route /api/team-media/:teamId/:imageType, whose URL the team record
// keeps in avatar_url / banner_url.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/database.h"
#include "handlers/groups.h"
#include "models/records.h"

namespace web {
class Ctx;
}

namespace handlers {

class Request;

// The number of membership rows of the team; a failed count answers 503 with the
// text (handlers/kit.h).
int64_t memberCount(Request& r, const models::ObjectId& teamId, std::string_view failText);

// The team detail answer: the ten keys of a team with the caller's role, image URLs
// always present ("" when unset), keys in ascending order.
std::string teamDetailAnswer(const models::Team& team, int64_t memberCount, int64_t flags);

void ListTeams(web::Ctx& ctx);
void CreateTeam(web::Ctx& ctx);
void GetTeam(web::Ctx& ctx);
void UpdateTeam(web::Ctx& ctx);
void DeleteTeam(web::Ctx& ctx);
void ListTeamMembers(web::Ctx& ctx);
void InviteTeamMember(web::Ctx& ctx);
void UpdateTeamMemberRole(web::Ctx& ctx);
void RemoveTeamMember(web::Ctx& ctx);

// The image kinds and the two shared routines behind the kind-named routes.
inline constexpr std::string_view kTeamAvatar = "avatar";
inline constexpr std::string_view kTeamBanner = "banner";
void uploadTeamImage(web::Ctx& ctx, std::string_view imageType);
void serveTeamImage(web::Ctx& ctx, std::string_view imageType);

void UploadTeamAvatar(web::Ctx& ctx);
void UploadTeamBanner(web::Ctx& ctx);
void ServeTeamAvatar(web::Ctx& ctx);
void ServeTeamBanner(web::Ctx& ctx);
void ServePublicTeamImage(web::Ctx& ctx);

void teamRoutes(Groups& g);
void teamImageRoutes(Groups& g);

}  // namespace handlers
