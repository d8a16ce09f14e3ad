#include "handlers/teams.h"

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "handlers/kit.h"
#include "handlers/notifications.h"
#include "json/writer.h"
#include "models/codec.h"
#include "web/ctx.h"

namespace handlers {

using database::Document;
using database::Fields;
using database::nonEmpty;
using database::Patch;
using database::Records;
using database::where;
using models::ObjectId;
using models::Team;
using models::TeamMember;
using models::User;

namespace {

struct TeamBody {
  std::string Name;
  std::string WorkspaceID;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&TeamBody::Name, "name"),
        models::bodyField(&TeamBody::WorkspaceID, "workspace_id"),
    };
    return t;
  }
};

struct InviteBody {
  std::string Email;
  int64_t RoleFlags = 0;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&InviteBody::Email, "email"),
        models::bodyField(&InviteBody::RoleFlags, "role_flags"),
    };
    return t;
  }
};

// An element of the team list: id, name, workspace_id, member_count, role_flags,
// role_name, created_at.
void writeTeamListed(json::Writer& w, const Team& team, int64_t count, int64_t flags) {
  static const auto head = models::view(&Team::ID, &Team::Name, &Team::WorkspaceID);
  static const auto tail = models::view(&Team::CreatedAt);
  w.beginObject();
  models::writeMembers(w, team, head);
  w.key("member_count").integer(count);
  writeRole(w, flags);
  models::writeMembers(w, team, tail);
  w.endObject();
}

// An element of the member list: id (the membership's), user_id, name, email,
// role_flags, role_name, joined_at.
void writeMember(json::Writer& w, const TeamMember& m, const User& user) {
  static const auto ids = models::view(&TeamMember::ID, &TeamMember::UserID);
  static const auto person = models::view(&User::Name, &User::Email);
  static const auto joined = models::view(&TeamMember::JoinedAt);
  w.beginObject();
  models::writeMembers(w, m, ids);
  models::writeMembers(w, user, person);
  writeRole(w, m.RoleFlags);
  models::writeMembers(w, m, joined);
  w.endObject();
}

// The filter of the user's membership of the team for a change by a caller whose
// flags are mine: his own flags only (mayAssignRole), so a membership holding more
// answers 403; the filter also holds the rule against a change that slips in
// between.
Fields<TeamMember> heldBelow(Request& r, const ObjectId& teamId, const ObjectId& userId,
                             int64_t mine, std::string_view failText) {
  auto filter = where(&TeamMember::TeamID, teamId).add(&TeamMember::UserID, userId);
  if (const auto held = r.findOne<TeamMember>(filter, failText)) {
    r.require(mayAssignRole(mine, held->RoleFlags), 403, "Insufficient permissions");
  }
  return filter.add(&TeamMember::RoleFlags, Document().add("$lte", mine));
}

}  // namespace

int64_t memberCount(Request& r, const ObjectId& teamId, std::string_view failText) {
  return r.count<TeamMember>(where(&TeamMember::TeamID, teamId), failText);
}

std::string teamDetailAnswer(const Team& team, int64_t count, int64_t flags) {
  return json::object({
      {"avatar_url", json::str(team.AvatarURL)},
      {"banner_url", json::str(team.BannerURL)},
      {"created_at", models::jsonValue(team, &Team::CreatedAt)},
      {"id", models::jsonValue(team, &Team::ID)},
      {"member_count", json::integer(count)},
      {"name", json::str(team.Name)},
      {"role_flags", json::integer(flags)},
      {"role_name", json::str(roleName(flags))},
      {"updated_at", models::jsonValue(team, &Team::UpdatedAt)},
      {"workspace_id", json::str(team.WorkspaceID)},
  });
}

void ListTeams(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  if (r.failed()) return;

  constexpr std::string_view kFailed = "Failed to fetch teams";
  const auto memberships = r.find<TeamMember>(where(&TeamMember::UserID, me), kFailed);
  if (r.failed()) return;
  if (!memberships.ok()) return ctx.error(500, "Failed to decode memberships");
  if (memberships.value.empty()) return ctx.json(200, "[]");

  // The teams and their member counts in two reads, whatever the number of
  // memberships. A team that is gone, or does not decode, is left out.
  database::Array ids;
  for (const TeamMember& m : memberships.value) ids.push(m.TeamID);
  const Document inIds = Document().add("$in", ids);
  auto found = r.find<Team>(where(&Team::ID, inIds), kFailed);
  std::map<ObjectId, Team> teams;
  for (Team& t : found.value) teams.emplace(t.ID, std::move(t));
  if (!r.failed() && !found.ok()) {
    // The read stopped at a record that does not decode: the teams it did not
    // reach are read one by one, so that only the unreadable one is left out.
    for (const TeamMember& m : memberships.value) {
      if (teams.count(m.TeamID)) continue;
      if (auto team = r.findOne<Team>(database::byId(m.TeamID), kFailed)) {
        teams.emplace(m.TeamID, std::move(*team));
      }
    }
  }
  if (r.failed()) return;
  const auto counts =
      Records<TeamMember>().countBy(r.dl(), where(&TeamMember::TeamID, inIds), &TeamMember::TeamID);
  if (counts.status.isStoreFailure()) return r.unavailable(kFailed);

  json::Writer w;
  w.beginArray();
  for (const TeamMember& m : memberships.value) {
    const auto team = teams.find(m.TeamID);
    if (team == teams.end()) continue;
    const auto count = counts.ok() ? counts.value.find(m.TeamID) : counts.value.end();
    writeTeamListed(w, team->second, count == counts.value.end() ? 0 : count->second, m.RoleFlags);
  }
  w.endArray();
  ctx.json(200, w.take());
}

void CreateTeam(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const auto body = r.body<TeamBody>("Invalid request body");
  r.require(!body.Name.empty(), 400, "Team name is required");
  if (r.failed()) return;

  const models::Time now = models::Time::now();
  Team team;
  team.ID = ObjectId::generate();
  team.Name = body.Name;
  team.WorkspaceID = body.WorkspaceID;
  team.CreatedBy = me;
  team.CreatedAt = now;
  team.UpdatedAt = now;

  TeamMember owner;
  owner.ID = ObjectId::generate();
  owner.TeamID = team.ID;
  owner.UserID = me;
  owner.RoleFlags = RoleOwner;
  owner.InvitedBy = me;
  owner.JoinedAt = now;
  // The owner's row first: it shows nothing until the team it names is stored, and
  // it is taken back when the team cannot be, so a failure leaves no trace.
  if (!r.insert(owner, "Failed to create team")) return;
  if (!r.insert(team, "Failed to create team")) return r.retract<TeamMember>(owner.ID);
  ctx.json(201, models::toJson(team));
}

void GetTeam(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  const int64_t flags = r.teamMember(teamId, "Access denied");
  const Team team = r.mustFind<Team>(teamId, "Team not found", "Failed to fetch team");
  const int64_t count = memberCount(r, teamId, "Failed to fetch team");
  if (r.failed()) return;
  ctx.json(200, teamDetailAnswer(team, count, flags));
}

void UpdateTeam(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  r.teamRole(teamId, RoleAdmin, "Insufficient permissions");
  // Empty or absent values leave their fields as they are; updated_at always moves.
  Patch<Team> patch{nonEmpty(&Team::Name), nonEmpty(&Team::WorkspaceID)};
  r.bind(patch, "Invalid request body");
  // A team that is gone (its rows outlived it) matches nothing: 404.
  const Team team = r.setAndReload<Team>(
      teamId, patch.set(), {.notFound = "Team not found", .failed = "Failed to update team"});
  if (r.failed()) return;
  ctx.json(200, models::toJson(team));
}

void DeleteTeam(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  r.teamRole(teamId, RoleOwner, "Only owners can delete teams");
  if (r.failed()) return;

  // Only the team and its memberships: its projects and content stay. The team
  // goes first: should its rows stay behind, they still admit a second deletion,
  // which finishes the work, and they show no team meanwhile. An invitation or a
  // new project that raced this deletion looks for the team after its own insert
  // and takes itself back when the team is gone, and a membership inserted before
  // that look is older than these deletions.
  r.deleteOne<Team>(database::byId(teamId), "Failed to delete team");
  r.deleteMany<TeamMember>(where(&TeamMember::TeamID, teamId), "Failed to delete team");
  // Its projects stay readable through their own rows only.
  r.teamAccessChanged(teamId, std::nullopt, live::Access::kMembershipEnded);
  if (r.failed()) return;
  ctx.message(200, "Team deleted");
}

void ListTeamMembers(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  r.teamMember(teamId, "Access denied");
  if (r.failed()) return;

  database::FindOptions opts;
  opts.sort = Fields<TeamMember>().add(&TeamMember::JoinedAt, 1);
  constexpr std::string_view kFailed = "Failed to fetch members";
  auto members = r.find<TeamMember>(where(&TeamMember::TeamID, teamId), kFailed, opts);
  if (!members.ok()) members.value.clear();  // a row that does not decode: none listed

  // A member whose user is gone (or does not decode) is left out.
  json::Writer w;
  w.beginArray();
  for (const TeamMember& m : members.value) {
    if (const auto user = r.findOne<User>(database::byId(m.UserID), kFailed)) {
      writeMember(w, m, *user);
    }
  }
  w.endArray();
  if (r.failed()) return;
  ctx.json(200, w.take());
}

void InviteTeamMember(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  const auto body = r.body<InviteBody>("Invalid request body");
  r.require(!body.Email.empty(), 400, "Email is required");
  const int64_t mine = r.teamRole(teamId, RoleAdmin, "Insufficient permissions");
  const int64_t flags = body.RoleFlags == 0 ? RoleViewer : body.RoleFlags;
  r.require(mayAssignRole(mine, flags), 403, "Insufficient permissions");
  // The address exactly as given: no trimming, letter case counts.
  constexpr std::string_view kFailed = "Failed to add member";
  const User user = r.mustFindOne<User>(where(&User::Email, body.Email),
                                        "User with that email not found", kFailed);
  const bool member = r.exists<TeamMember>(
      where(&TeamMember::TeamID, teamId).add(&TeamMember::UserID, user.ID), kFailed);
  if (r.failed()) return;
  if (member) return ctx.error(409, "User is already a member");

  TeamMember m;
  m.ID = ObjectId::generate();
  m.TeamID = teamId;
  m.UserID = user.ID;
  m.RoleFlags = flags;
  m.InvitedBy = me;
  m.JoinedAt = models::Time::now();

  // The invitee hears of it when the team can be named. The notification goes
  // first and is taken back when the membership cannot be stored: a membership
  // left behind by a failed invitation would turn its retry into "already a
  // member".
  std::optional<ObjectId> notified;
  if (const auto team = r.findOne<Team>(database::byId(teamId), kFailed)) {
    const auto n = createNotification(r, user.ID, "team_invite",
                                      "You have been invited to team \"" + team->Name + "\"",
                                      ObjectId{}, ObjectId{});
    if (r.check(n.status, kFailed)) notified = n.value;
  }
  if (r.failed()) return;
  // The unique (team_id, user_id) index decides a race the lookup above cannot see.
  const database::Status inserted = Records<TeamMember>().insert(r.dl(), m);
  if (inserted.isDuplicate()) {
    // Another invitation won the race: its invitee has been told once, by it.
    if (notified) r.undo<models::Notification>(*notified);
    return ctx.error(409, "User is already a member");
  }
  if (!inserted.ok() && notified) r.retract<models::Notification>(*notified);
  if (!r.check(inserted, kFailed)) return;
  // The team may have been deleted since the role check: a membership of a team
  // that is gone is taken back, answered as the check would answer now.
  const bool teamStays = r.exists<Team>(database::byId(teamId), kFailed);
  if (!teamStays) {
    if (!r.failed()) {
      r.undo<TeamMember>(m.ID);
      r.fail(403, "Insufficient permissions");
    } else {
      r.retract<TeamMember>(m.ID);
    }
    if (notified) r.retract<models::Notification>(*notified);
    return;
  }
  ctx.json(201, json::object({
                    {"member", json::object({
                                   {"email", json::str(user.Email)},
                                   {"name", json::str(user.Name)},
                                   {"role_flags", json::integer(m.RoleFlags)},
                                   {"role_name", json::str(roleName(m.RoleFlags))},
                                   {"user_id", json::str(user.ID.hex())},
                               })},
                    {"message", json::str("Member added successfully")},
                }));
}

void UpdateTeamMemberRole(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  const ObjectId userId = r.pathId("userId", "Invalid user ID");
  const auto body = r.body<RoleBody>("Invalid request body");
  const int64_t mine = r.teamRole(teamId, RoleAdmin, "Insufficient permissions");
  r.require(mayAssignRole(mine, body.RoleFlags), 403, "Insufficient permissions");
  const auto held = heldBelow(r, teamId, userId, mine, "Failed to update role");
  if (r.failed()) return;

  // Stored unchanged, 0 and negative values included; no match is no failure.
  r.set<TeamMember>(held, Fields<TeamMember>().add(&TeamMember::RoleFlags, body.RoleFlags),
                    "Failed to update role");
  r.teamAccessChanged(teamId, userId, live::Access::kRoleChanged);
  if (r.failed()) return;
  ctx.json(200, roleChangeAnswer(userId, body.RoleFlags));
}

void RemoveTeamMember(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  const ObjectId userId = r.pathId("userId", "Invalid user ID");
  const int64_t mine = r.teamRole(teamId, RoleAdmin, "Insufficient permissions");
  const auto held = heldBelow(r, teamId, userId, mine, "Failed to remove member");
  if (r.failed()) return;

  // The user's project rows in the team's projects stay; no match is no failure.
  const auto removed = r.deleteOne<TeamMember>(held, "Failed to remove member");
  if (removed && *removed > 0) r.teamAccessChanged(teamId, userId, live::Access::kMembershipEnded);
  if (r.failed()) return;
  ctx.message(200, "Member removed");
}

void teamRoutes(Groups& g) {
  g.teams.get("", {ListTeams});
  g.teams.post("", {CreateTeam});
  g.teams.get("/:teamId", {GetTeam});
  g.teams.put("/:teamId", {UpdateTeam});
  g.teams.del("/:teamId", {DeleteTeam});
  g.teams.get("/:teamId/members", {ListTeamMembers});
  g.teams.post("/:teamId/members/invite", {InviteTeamMember});
  g.teams.put("/:teamId/members/:userId", {UpdateTeamMemberRole});
  g.teams.del("/:teamId/members/:userId", {RemoveTeamMember});
}

}  // namespace handlers
