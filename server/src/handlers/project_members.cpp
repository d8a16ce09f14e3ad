// A project's explicit members: the ProjectMember rows that give a user role flags
// on one project.
#include <array>
#include <optional>
#include <string>

#include "handlers/kit.h"
#include "handlers/projects.h"
#include "handlers/rooms.h"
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
                                int64_t mine) {
  auto filter = where(&ProjectMember::ProjectID, projectId).add(&ProjectMember::UserID, userId);
  if (r.failed()) return filter;
  const auto held = Records<ProjectMember>().findOne(r.dl(), filter);
  if (held.ok())
    r.require(mayAssignRole(mine, held.value.RoleFlags), 403, "Insufficient permissions");
  return filter.add(&ProjectMember::RoleFlags, database::Document().add("$lte", mine));
}

}  // namespace

void ListProjectMembers(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  r.projectMember(projectId, "Access denied");
  if (r.failed()) return;

  auto rows = Records<ProjectMember>().find(r.dl(), where(&ProjectMember::ProjectID, projectId));
  if (!database::started(rows)) return ctx.error(500, "Failed to fetch members");
  if (!rows.ok()) rows.value.clear();

  // A row whose user cannot be read is left out; two rows of one user are both listed.
  const Records<User> users;
  json::Writer w;
  w.beginArray();
  for (const ProjectMember& row : rows.value) {
    const auto user = users.findById(r.dl(), row.UserID);
    if (user.ok()) writeMember(w, row, user.value);
  }
  w.endArray();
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
  if (theirs.ok() && !r.require(mayAssignRole(mine, theirs.value), 403, "Insufficient permissions"))
    return;

  // Any flags up to the caller's own are stored; the user need not exist. The
  // insert's outcome is not reported.
  ProjectMember row;
  row.ID = ObjectId::generate();
  row.ProjectID = projectId;
  row.UserID = *userId;
  row.RoleFlags = flags;
  row.AddedAt = models::Time::now();
  (void)Records<ProjectMember>().insert(r.dl(), row);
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
  const auto held = heldBelow(r, projectId, userId, mine);
  if (r.failed()) return;

  // Stored unchanged; the outcome (no row matched included) is not reported.
  (void)Records<ProjectMember>().set(
      r.dl(), held, Fields<ProjectMember>().add(&ProjectMember::RoleFlags, body.RoleFlags));
  ctx.json(200, roleChangeAnswer(userId, body.RoleFlags));
}

void RemoveProjectMember(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  const ObjectId userId = r.pathId("userId", "Invalid user ID");
  const int64_t mine = r.projectRole(projectId, RoleAdmin, "Insufficient permissions");
  const auto held = heldBelow(r, projectId, userId, mine);
  if (r.failed()) return;

  if (Records<ProjectMember>().deleteOne(r.dl(), held).value > 0) {
    endProjectSockets(r.dl(), projectId, userId);
  }
  ctx.message(200, "Member removed");
}

void projectMemberRoutes(Groups& g) {
  g.projects.get("/:projectId/members", {ListProjectMembers});
  g.projects.post("/:projectId/members", {AddProjectMember});
  g.projects.put("/:projectId/members/:userId", {UpdateProjectMemberRole});
  g.projects.del("/:projectId/members/:userId", {RemoveProjectMember});
}

}  // namespace handlers
