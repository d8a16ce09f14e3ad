/*
 * Looks up role flags in the store and writes them into answers. A project lookup tries the user's
 * own row first and goes on to the project and its team only when that row gives nothing, so it
 * costs one to three reads.
 */
#include "handlers/roles.h"

#include "database/records.h"
#include "json/writer.h"
#include "models/records.h"

namespace handlers {

using database::Records;
using database::Result;
using database::where;
using models::Project;
using models::ProjectMember;
using models::TeamMember;

Result<int64_t> getTeamRole(const database::Deadline& dl, const models::ObjectId& teamID,
                            const models::ObjectId& userID) {
  Result<TeamMember> m = Records<TeamMember>().findOne(
      dl, where(&TeamMember::TeamID, teamID).add(&TeamMember::UserID, userID));
  // The 0 only fills the value; callers must test the status before using it.
  if (!m.ok()) return {std::move(m.status), 0};
  return {{}, m.value.RoleFlags};
}

Result<int64_t> getProjectRole(const database::Deadline& dl, const models::ObjectId& projectID,
                               const models::ObjectId& userID) {
  Result<ProjectMember> row = Records<ProjectMember>().findOne(
      dl, where(&ProjectMember::ProjectID, projectID).add(&ProjectMember::UserID, userID));
  // The row wins even when it is lower: a team admin (4) with a project row of 1 gets 1.
  if (row.ok()) return {{}, row.value.RoleFlags};
  // A store that could not be asked tells nothing of the row: no answer either.
  if (row.status.isStoreFailure()) return {std::move(row.status), 0};

  // No row of its own (or one that does not decode): the project's team decides.
  Result<Project> project = Records<Project>().findById(dl, projectID);
  if (!project.ok()) return {std::move(project.status), 0};
  // Without this stop, the zero id would be looked up as a team.
  if (project.value.TeamID.isZero()) {
    return {database::Status::notFound("access denied: personal project"), 0};
  }
  return getTeamRole(dl, project.value.TeamID, userID);
}

// The caller must have an object open in the writer. Flags 5 are named "Admin", since bit 4 is
// tested before the lower ones.
void writeRole(json::Writer& w, int64_t flags) {
  w.key("role_flags").integer(flags);
  w.key("role_name").string(roleName(flags));
}

std::string roleChangeAnswer(const models::ObjectId& userID, int64_t flags) {
  return json::object({
      {"role_flags", json::integer(flags)},
      {"role_name", json::str(roleName(flags))},
      {"user_id", json::str(userID.hex())},
  });
}

}  // namespace handlers
