// A project's explicit members: the ProjectMember rows that give a user role flags
// on one project.
#include <array>
#include <optional>
#include <string>

#include "handlers/kit.h"
#include "handlers/projects.h"
#include "json/writer.h"
#include "models/codec.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

using database::Fields;
using database::Records;
using database::where;
using models::ObjectId;
using models::ProjectMember;
using models::User;

namespace {

struct AddMemberBody {
  std::string UserID;
  int64_t RoleFlags = 0;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&AddMemberBody::UserID, "user_id"),
        models::bodyField(&AddMemberBody::RoleFlags, "role_flags"),
    };
    return t;
  }
};

// An element of the member list: user_id, name, email, role_flags, role_name.
void writeMember(json::Writer& w, const ProjectMember& row, const User& user) {
  static const auto person = models::view(&User::Name, &User::Email);
  w.beginObject();
  w.key("user_id").raw(models::jsonValue(row, &ProjectMember::UserID));
  models::writeMembers(w, user, person);
  writeRole(w, row.RoleFlags);
  w.endObject();
}

// The filter of the user's row on the project for a change by a caller whose flags
// are mine: his own flags only (mayAssignRole), so a row holding more answers 403;
// the filter also holds the rule against a change that slips in between.
Fields<ProjectMember> heldBelow(Request& r, const ObjectId& projectId, const ObjectId& userId,
                                int64_t mine, std::string_view failText) {
  auto filter = where(&ProjectMember::ProjectID, projectId).add(&ProjectMember::UserID, userId);
  if (const auto held = r.findOne<ProjectMember>(filter, failText)) {
    r.require(mayAssignRole(mine, held->RoleFlags), 403, "Insufficient permissions");
  }
  return filter.add(&ProjectMember::RoleFlags, database::Document().add("$lte", mine));
}

}  // namespace

void ListProjectMembers(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  r.projectMember(projectId, "Access denied");
  if (r.failed()) return;

  constexpr std::string_view kFailed = "Failed to fetch members";
  auto rows = r.find<ProjectMember>(where(&ProjectMember::ProjectID, projectId), kFailed);
  if (!rows.ok()) rows.value.clear();  // a row that does not decode: none listed

  // The rows' users side by side; a row whose user is gone (or does not decode) is
  // left out, and two rows of one user are both listed.
  std::vector<ObjectId> ids;
  for (const ProjectMember& row : rows.value) ids.push_back(row.UserID);
  const auto users = usersById(r.dl(), ids);
  json::Writer w;
  w.beginArray();
  for (size_t i = 0; i < rows.value.size(); ++i) {
    if (!r.heard(users[i].status, kFailed)) return;
    if (users[i].ok()) writeMember(w, rows.value[i], users[i].value);
  }
  w.endArray();
  if (r.failed()) return;
  ctx.json(200, w.take());
}

void AddProjectMember(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  const auto body = r.body<AddMemberBody>("Invalid request body");
  const auto userId = r.failed() ? std::nullopt : ObjectId::parse(body.UserID);
  r.require(userId.has_value(), 400, "Invalid user_id");
  const int64_t mine = r.projectRole(projectId, RoleAdmin, "Insufficient permissions");
  const int64_t flags = body.RoleFlags == 0 ? RoleViewer : body.RoleFlags;
  r.require(mayAssignRole(mine, flags), 403, "Insufficient permissions");
  if (r.failed()) return;
  // The new row replaces the user's role in the project, which may be above the
  // caller's.
  const auto theirs = getProjectRole(r.dl(), projectId, *userId);
  if (theirs.status.isStoreFailure()) return r.unavailable("Failed to add member");
  if (theirs.ok() && !r.require(mayAssignRole(mine, theirs.value), 403, "Insufficient permissions"))
    return;

  // Any flags up to the caller's own are stored; the user need not exist.
  ProjectMember row;
  row.ID = ObjectId::generate();
  row.ProjectID = projectId;
  row.UserID = *userId;
  row.RoleFlags = flags;
  row.AddedAt = models::Time::now();
  if (!r.insert(row, "Failed to add member")) return;
  ctx.json(201, models::toJson(row));
}

void UpdateProjectMemberRole(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  const ObjectId userId = r.pathId("userId", "Invalid user ID");
  const auto body = r.body<RoleBody>("Invalid request body");
  const int64_t mine = r.projectRole(projectId, RoleAdmin, "Insufficient permissions");
  r.require(mayAssignRole(mine, body.RoleFlags), 403, "Insufficient permissions");
  const auto held = heldBelow(r, projectId, userId, mine, "Failed to update role");
  if (r.failed()) return;

  // Stored unchanged; no row matched is no failure.
  r.set<ProjectMember>(held, Fields<ProjectMember>().add(&ProjectMember::RoleFlags, body.RoleFlags),
                       "Failed to update role");
  r.projectAccessChanged(projectId, userId, live::Access::kRoleChanged);
  if (r.failed()) return;
  ctx.json(200, roleChangeAnswer(userId, body.RoleFlags));
}

void RemoveProjectMember(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  const ObjectId userId = r.pathId("userId", "Invalid user ID");
  const int64_t mine = r.projectRole(projectId, RoleAdmin, "Insufficient permissions");
  const auto held = heldBelow(r, projectId, userId, mine, "Failed to remove member");
  if (r.failed()) return;

  // No row matched is no failure.
  const auto removed = r.deleteOne<ProjectMember>(held, "Failed to remove member");
  // A team member falls back to his team role; anyone else has none left.
  if (removed && *removed > 0) {
    r.projectAccessChanged(projectId, userId, live::Access::kMembershipEnded);
  }
  if (r.failed()) return;
  ctx.message(200, "Member removed");
}

void projectMemberRoutes(Groups& g) {
  g.projects.get("/:projectId/members", {ListProjectMembers});
  g.projects.post("/:projectId/members", {AddProjectMember});
  g.projects.put("/:projectId/members/:userId", {UpdateProjectMemberRole});
  g.projects.del("/:projectId/members/:userId", {RemoveProjectMember});
}

}  // namespace handlers
