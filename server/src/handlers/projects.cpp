#include "handlers/projects.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/fanout.h"
#include "handlers/kit.h"
#include "json/writer.h"
#include "models/codec.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

using database::Fields;
using database::nonEmpty;
using database::Patch;
using database::present;
using database::Records;
using database::where;
using models::BoardColumn;
using models::ObjectId;
using models::Project;
using models::ProjectMember;
using models::Team;
using models::TeamMember;

namespace {

struct CreateProjectBody {
  std::string Name;
  std::string Description;
  bool IsPublic = false;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&CreateProjectBody::Name, "name"),
        models::bodyField(&CreateProjectBody::Description, "description"),
        models::bodyField(&CreateProjectBody::IsPublic, "is_public"),
    };
    return t;
  }
};

// The columns every new project's board starts with, at positions 0, 1, 2.
constexpr std::array<std::string_view, 3> kDefaultColumns = {"To Do", "In Progress", "Done"};

void createDefaultColumns(const database::Deadline& dl, const ObjectId& projectId,
                          const models::Time& now) {
  const Records<BoardColumn> columns;
  for (size_t i = 0; i < kDefaultColumns.size(); ++i) {
    BoardColumn c;
    c.ID = ObjectId::generate();
    c.ProjectID = projectId;
    c.Title = std::string(kDefaultColumns[i]);
    c.Position = static_cast<int64_t>(i);
    c.CreatedAt = now;
    c.UpdatedAt = now;
    (void)columns.insert(dl, c);  // a missing column does not fail the creation
  }
}

// A new project of the team (the zero id for a personal one), as inserted; a failed
// insert answers 500.
std::optional<Project> insertProject(Request& r, const ObjectId& teamId,
                                     const CreateProjectBody& body, const models::Time& now) {
  Project p;
  p.ID = ObjectId::generate();
  p.TeamID = teamId;
  p.Name = body.Name;
  p.Description = body.Description;
  p.Visibility = "";
  p.IsPublic = body.IsPublic;
  p.IsArchived = false;
  p.CreatedBy = r.me();
  p.CreatedAt = now;
  p.UpdatedAt = now;
  if (!r.check(Records<Project>().insert(r.dl(), p), "Failed to create project")) {
    return std::nullopt;
  }
  return p;
}

// The flags of the user's own row on the project, when one can be read.
std::optional<int64_t> projectRow(const database::Deadline& dl, const ObjectId& projectId,
                                  const ObjectId& userId) {
  const auto row = Records<ProjectMember>().findOne(
      dl, where(&ProjectMember::ProjectID, projectId).add(&ProjectMember::UserID, userId));
  if (!row.ok()) return std::nullopt;
  return row.value.RoleFlags;
}

// An element of the caller's project list: id, name, description, team_id,
// team_name, role_flags, role_name, is_public, is_archived, updated_at.
void writeListed(json::Writer& w, const Project& p, std::string_view teamName, int64_t flags) {
  static const auto head = models::view(&Project::ID, &Project::Name, &Project::Description);
  static const auto tail =
      models::view(&Project::IsPublic, &Project::IsArchived, &Project::UpdatedAt);
  w.beginObject();
  models::writeMembers(w, p, head);
  w.key("team_id").raw(models::jsonValue(p, &Project::TeamID));
  w.key("team_name").string(teamName);
  writeRole(w, flags);
  models::writeMembers(w, p, tail);
  w.endObject();
}

// An element of a team's project list: the project record, then the caller's role.
void writeWithRole(json::Writer& w, const Project& p, int64_t flags) {
  w.beginObject();
  models::writeMembers(w, p);
  writeRole(w, flags);
  w.endObject();
}

std::string projectDetailAnswer(const Project& p, int64_t flags) {
  return json::object({
      {"created_at", models::jsonValue(p, &Project::CreatedAt)},
      {"description", json::str(p.Description)},
      {"id", models::jsonValue(p, &Project::ID)},
      {"is_archived", json::boolean(p.IsArchived)},
      {"is_public", json::boolean(p.IsPublic)},
      {"name", json::str(p.Name)},
      {"role_flags", json::integer(flags)},
      {"role_name", json::str(roleName(flags))},
      {"team_id", models::jsonValue(p, &Project::TeamID)},
      {"updated_at", models::jsonValue(p, &Project::UpdatedAt)},
      {"visibility", json::str(p.Visibility)},
  });
}

}  // namespace

void ListProjects(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  if (r.failed()) return;

  auto memberships = Records<TeamMember>().find(r.dl(), where(&TeamMember::UserID, me));
  if (!database::started(memberships)) return ctx.error(500, "Failed to fetch teams");
  if (!memberships.ok()) memberships.value.clear();

  // The projects of the caller's teams, with the team role unless a row of the
  // caller's own on the project says otherwise. Every read is by one id, which the
  // store answers from an index; the reads of the teams, then those of the rows,
  // run side by side.
  const database::Deadline& dl = r.dl();
  const Records<Project> projects;
  struct Listed {
    Project project;
    std::string_view teamName;
    int64_t flags;  // the team role, until the caller's own row says otherwise
  };
  std::vector<std::string> teamNames(memberships.value.size());  // "" if unread
  std::vector<std::vector<Project>> ofTeam(memberships.value.size());
  database::eachAtOnce(memberships.value.size(), [&](size_t i) {
    const ObjectId& teamId = memberships.value[i].TeamID;
    const auto team = Records<Team>().findById(dl, teamId);
    auto list = projects.find(dl, where(&Project::TeamID, teamId));
    if (!database::started(list)) return;
    if (!list.ok()) list.value.clear();
    if (team.ok()) teamNames[i] = team.value.Name;
    ofTeam[i] = std::move(list.value);
  });
  std::vector<Listed> listed;
  for (size_t i = 0; i < ofTeam.size(); ++i) {
    for (Project& p : ofTeam[i])
      listed.push_back({std::move(p), teamNames[i], memberships.value[i].RoleFlags});
  }
  database::eachAtOnce(listed.size(), [&](size_t i) {
    listed[i].flags = projectRow(dl, listed[i].project.ID, me).value_or(listed[i].flags);
  });

  json::Writer w;
  w.beginArray();
  for (const Listed& l : listed) writeListed(w, l.project, l.teamName, l.flags);
  // Then the personal projects the caller has a row on. Rows on team projects are
  // passed over here, so no project is listed twice, and a team project is listed
  // only for members of its team.
  auto rows = Records<ProjectMember>().find(dl, where(&ProjectMember::UserID, me));
  if (!rows.ok()) rows.value.clear();
  std::vector<database::Result<Project>> personal(rows.value.size());
  database::eachAtOnce(rows.value.size(), [&](size_t i) {
    personal[i] = projects.findOne(
        dl, where(&Project::ID, rows.value[i].ProjectID).add(&Project::TeamID, ObjectId{}));
  });
  for (size_t i = 0; i < rows.value.size(); ++i) {
    if (personal[i].ok()) writeListed(w, personal[i].value, "", rows.value[i].RoleFlags);
  }
  w.endArray();
  ctx.json(200, w.take());
}

void CreatePersonalProject(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const auto body = r.body<CreateProjectBody>("Invalid request body");
  r.require(!body.Name.empty(), 400, "Project name is required");
  if (r.failed()) return;

  const models::Time now = models::Time::now();
  const auto project = insertProject(r, ObjectId{}, body, now);
  if (!project) return;
  // The creator's row is the only way into a personal project; like the columns, a
  // failed insert does not fail the creation.
  ProjectMember owner;
  owner.ID = ObjectId::generate();
  owner.ProjectID = project->ID;
  owner.UserID = me;
  owner.RoleFlags = RoleOwner;
  owner.AddedAt = now;
  (void)Records<ProjectMember>().insert(r.dl(), owner);
  createDefaultColumns(r.dl(), project->ID, now);
  ctx.json(201, models::toJson(*project));
}

void ListTeamProjects(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  const int64_t teamFlags = r.teamMember(teamId, "Access denied");
  if (r.failed()) return;

  database::FindOptions opts;
  opts.sort = Fields<Project>().add(&Project::UpdatedAt, -1);
  auto list = Records<Project>().find(r.dl(), where(&Project::TeamID, teamId), opts);
  if (!database::started(list)) return ctx.error(500, "Failed to fetch projects");
  if (!list.ok()) list.value.clear();

  json::Writer w;
  w.beginArray();
  for (const Project& p : list.value) {
    writeWithRole(w, p, projectRow(r.dl(), p.ID, me).value_or(teamFlags));
  }
  w.endArray();
  ctx.json(200, w.take());
}

void CreateProject(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  const auto body = r.body<CreateProjectBody>("Invalid request body");
  r.require(!body.Name.empty(), 400, "Project name is required");
  r.teamRole(teamId, RoleEditor, "Insufficient permissions");
  if (r.failed()) return;

  // No row for the creator: his team role lets him in.
  const models::Time now = models::Time::now();
  const auto project = insertProject(r, teamId, body, now);
  if (!project) return;
  createDefaultColumns(r.dl(), project->ID, now);
  ctx.json(201, models::toJson(*project));
}

void GetProject(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  const int64_t flags = r.projectMember(projectId, "Access denied");
  const Project project = r.mustFind<Project>(projectId, "Project not found");
  if (r.failed()) return;
  ctx.json(200, projectDetailAnswer(project, flags));
}

void UpdateProject(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  r.projectRole(projectId, RoleAdmin, "Insufficient permissions");
  Patch<Project> patch{nonEmpty(&Project::Name), nonEmpty(&Project::Description),
                       present(&Project::IsPublic), nonEmpty(&Project::Visibility)};
  r.bind(patch, "Invalid request body");
  if (r.failed()) return;

  // Empty texts never clear a field. A visibility decides is_public as well (true
  // exactly for "public"), over an is_public given beside it.
  const Project& given = patch.record();
  Fields<Project> fields;
  if (patch.given(&Project::Name)) fields.add(&Project::Name, given.Name);
  if (patch.given(&Project::Description)) fields.add(&Project::Description, given.Description);
  if (patch.given(&Project::Visibility)) {
    fields.add(&Project::Visibility, given.Visibility);
    fields.add(&Project::IsPublic, given.Visibility == "public");
  } else if (patch.given(&Project::IsPublic)) {
    fields.add(&Project::IsPublic, given.IsPublic);
  }
  // The write's outcome is not reported; the answer is the project as read back
  // (the empty record when that fails).
  const Project project = r.setAndReload<Project>(projectId, fields);
  ctx.json(200, models::toJson(project));
}

void ArchiveProject(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  r.projectRole(projectId, RoleAdmin, "Insufficient permissions");
  const Project project = r.mustFind<Project>(projectId, "Project not found");
  if (r.failed()) return;

  // A toggle of the value read: two toggles at once can both write the same value.
  const bool archived = !project.IsArchived;
  (void)Records<Project>().setStamped(r.dl(), database::byId(projectId),
                                      Fields<Project>().add(&Project::IsArchived, archived));
  ctx.json(200, json::object({{"is_archived", json::boolean(archived)}}));
}

void DeleteProject(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  r.projectRole(projectId, RoleOwner, "Only owners can delete projects");
  if (r.failed()) return;

  // The project, then what belongs to it; every outcome is ignored.
  const auto& dl = r.dl();
  (void)Records<Project>().deleteOne(dl, database::byId(projectId));
  (void)Records<BoardColumn>().deleteMany(dl, where(&BoardColumn::ProjectID, projectId));
  (void)Records<models::Card>().deleteMany(dl, where(&models::Card::ProjectID, projectId));
  (void)Records<ProjectMember>().deleteMany(dl, where(&ProjectMember::ProjectID, projectId));
  (void)Records<models::Event>().deleteMany(
      dl, where(&models::Event::ScopeID, projectId).add(&models::Event::Scope, "project"));
  (void)Records<models::File>().deleteMany(dl, where(&models::File::ProjectID, projectId));
  (void)Records<models::Webhook>().deleteMany(dl, where(&models::Webhook::ProjectID, projectId));
  (void)Records<models::Whiteboard>().deleteMany(dl,
                                                 where(&models::Whiteboard::ProjectID, projectId));
  ctx.message(200, "Project deleted");
}

void projectRoutes(Groups& g) {
  g.teams.get("/:teamId/projects", {ListTeamProjects});
  g.teams.post("/:teamId/projects", {CreateProject});
  g.projects.get("", {ListProjects});
  g.projects.post("", {CreatePersonalProject});
  g.projects.get("/:projectId", {GetProject});
  g.projects.put("/:projectId", {UpdateProject});
  g.projects.put("/:projectId/archive", {ArchiveProject});
  g.projects.del("/:projectId", {DeleteProject});
}

}  // namespace handlers
