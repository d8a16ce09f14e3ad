#include "handlers/teams.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/fanout.h"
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

  // Per membership, the team by its id and its member count by the team's id, the
  // memberships side by side: the store answers both from its indexes whatever the
  // number of other teams and memberships, which a read of all the ids at once it
  // cannot. A team that is gone, or does not decode, is left out.
  const auto& rows = memberships.value;
  struct Listed {
    database::Result<Team> team;
    database::Result<int64_t> count;
  };
  std::vector<Listed> listed(rows.size());
  const database::Deadline& dl = r.dl();
  database::eachAtOnce(rows.size(), [&](size_t i) {
    listed[i].team = Records<Team>().findById(dl, rows[i].TeamID);
    if (listed[i].team.ok()) {
      listed[i].count = Records<TeamMember>().count(dl, where(&TeamMember::TeamID, rows[i].TeamID));
    }
  });
  json::Writer w;
  w.beginArray();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Listed& l = listed[i];
    if (!r.heard(l.team.status, kFailed) || !r.heard(l.count.status, kFailed)) return;
    if (l.team.ok()) {
      writeTeamListed(w, l.team.value, l.count.ok() ? l.count.value : 0, rows[i].RoleFlags);
    }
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

  // The members' users side by side; a member whose user is gone (or does not
  // decode) is left out.
  std::vector<ObjectId> ids;
  for (const TeamMember& m : members.value) ids.push_back(m.UserID);
  const auto users = usersById(r.dl(), ids);
  json::Writer w;
  w.beginArray();
  for (size_t i = 0; i < members.value.size(); ++i) {
    if (!r.heard(users[i].status, kFailed)) return;
    if (users[i].ok()) writeMember(w, members.value[i], users[i].value);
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
