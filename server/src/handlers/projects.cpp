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

constexpr std::string_view kCreateFailed = "Failed to create project";

// Stores a new project of the team (the zero id for a personal one) with its
// default columns and, when given, the owner's row. The project goes last: until
// it is stored nothing leads to its row and columns (the lists start from
// projects, and no one knows the new id yet), and when a step fails the ones
// before it are taken back, so a failure leaves no trace. A failure answers 503.
std::optional<Project> insertProject(Request& r, const ObjectId& teamId,
                                     const CreateProjectBody& body, const models::Time& now,
                                     std::optional<ProjectMember> owner = std::nullopt) {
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

  std::vector<ObjectId> columns;
  auto takeBack = [&] {
    if (owner) r.retract<ProjectMember>(owner->ID);
    for (const ObjectId& id : columns) r.retract<BoardColumn>(id);
  };
  if (owner) {
    owner->ProjectID = p.ID;
    if (!r.insert(*owner, kCreateFailed)) return std::nullopt;
  }
  for (size_t i = 0; i < kDefaultColumns.size(); ++i) {
    BoardColumn c;
    c.ID = ObjectId::generate();
    c.ProjectID = p.ID;
    c.Title = std::string(kDefaultColumns[i]);
    c.Position = static_cast<int64_t>(i);
    c.CreatedAt = now;
    c.UpdatedAt = now;
    if (!r.insert(c, kCreateFailed)) {
      takeBack();
      return std::nullopt;
    }
    columns.push_back(c.ID);
  }
  if (!r.insert(p, kCreateFailed)) {
    takeBack();
    return std::nullopt;
  }
  return p;
}

// The flags of the user's own row on the project, when there is one; a failed read
// answers 503 with the text.
std::optional<int64_t> projectRow(Request& r, const ObjectId& projectId, const ObjectId& userId,
                                  std::string_view failText) {
  const auto row = r.findOne<ProjectMember>(
      where(&ProjectMember::ProjectID, projectId).add(&ProjectMember::UserID, userId), failText);
  if (!row) return std::nullopt;
  return row->RoleFlags;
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

  auto memberships = r.find<TeamMember>(where(&TeamMember::UserID, me), "Failed to fetch teams");
  if (!memberships.ok()) memberships.value.clear();  // a row that does not decode: none

  // A team that is gone (or does not decode) is named ""; other records that do not
  // decode are passed over. Every read is by one id, which the store answers from an
  // index; the reads of the teams, then those of the caller's rows, run side by side.
  constexpr std::string_view kFailed = "Failed to fetch projects";
  const database::Deadline& dl = r.dl();
  const Records<Project> projects;
  struct OfTeam {
    database::Result<Team> team;
    database::Result<std::vector<Project>> list;
  };
  std::vector<OfTeam> ofTeam(memberships.value.size());
  database::eachAtOnce(ofTeam.size(), [&](size_t i) {
    const ObjectId& teamId = memberships.value[i].TeamID;
    ofTeam[i].team = Records<Team>().findById(dl, teamId);
    ofTeam[i].list = projects.find(dl, where(&Project::TeamID, teamId));
  });
  // The projects of the caller's teams, with the team role unless a row of the
  // caller's own on the project says otherwise.
  struct Listed {
    Project project;
    std::string_view teamName;
    int64_t teamFlags;
    database::Result<ProjectMember> row;
  };
  std::vector<Listed> listed;
  for (size_t i = 0; i < ofTeam.size(); ++i) {
    OfTeam& t = ofTeam[i];
    if (!r.heard(t.team.status, kFailed) || !r.heard(t.list.status, kFailed)) return;
    if (!t.list.ok()) t.list.value.clear();
    const std::string_view name = t.team.ok() ? std::string_view(t.team.value.Name) : "";
    for (Project& p : t.list.value) {
      listed.push_back({std::move(p), name, memberships.value[i].RoleFlags, {}});
    }
  }
  database::eachAtOnce(listed.size(), [&](size_t i) {
    listed[i].row = Records<ProjectMember>().findOne(
        dl, where(&ProjectMember::ProjectID, listed[i].project.ID).add(&ProjectMember::UserID, me));
  });
  json::Writer w;
  w.beginArray();
  for (const Listed& l : listed) {
    if (!r.heard(l.row.status, kFailed)) return;
    writeListed(w, l.project, l.teamName, l.row.ok() ? l.row.value.RoleFlags : l.teamFlags);
  }
  // Then the personal projects the caller has a row on. Rows on team projects are
  // passed over here, so no project is listed twice, and a team project is listed
  // only for members of its team.
  auto rows = r.find<ProjectMember>(where(&ProjectMember::UserID, me), kFailed);
  if (!rows.ok()) rows.value.clear();
  std::vector<database::Result<Project>> personal(rows.value.size());
  database::eachAtOnce(rows.value.size(), [&](size_t i) {
    personal[i] = projects.findOne(
        dl, where(&Project::ID, rows.value[i].ProjectID).add(&Project::TeamID, ObjectId{}));
  });
  for (size_t i = 0; i < rows.value.size(); ++i) {
    if (!r.heard(personal[i].status, kFailed)) return;
    if (personal[i].ok()) writeListed(w, personal[i].value, "", rows.value[i].RoleFlags);
  }
  w.endArray();
  if (r.failed()) return;
  ctx.json(200, w.take());
}

void CreatePersonalProject(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const auto body = r.body<CreateProjectBody>("Invalid request body");
  r.require(!body.Name.empty(), 400, "Project name is required");
  if (r.failed()) return;

  const models::Time now = models::Time::now();
  // The creator's row is the only way into a personal project.
  ProjectMember owner;
  owner.ID = ObjectId::generate();
  owner.UserID = me;
  owner.RoleFlags = RoleOwner;
  owner.AddedAt = now;
  const auto project = insertProject(r, ObjectId{}, body, now, owner);
  if (!project) return;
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
  constexpr std::string_view kFailed = "Failed to fetch projects";
  auto list = r.find<Project>(where(&Project::TeamID, teamId), kFailed, opts);
  if (!list.ok()) list.value.clear();  // a project that does not decode: none listed

  json::Writer w;
  w.beginArray();
  for (const Project& p : list.value) {
    writeWithRole(w, p, projectRow(r, p.ID, me, kFailed).value_or(teamFlags));
  }
  w.endArray();
  if (r.failed()) return;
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
  // The team may have been deleted since the role check (it goes before its
  // memberships): a project made for a team that is gone is taken back, its
  // columns first, and answered as the check would answer now.
  if (!r.exists<Team>(database::byId(teamId), kCreateFailed)) {
    const bool undone = Records<BoardColumn>()
                            .deleteMany(r.dl(), where(&BoardColumn::ProjectID, project->ID))
                            .ok() &&
                        Records<Project>().deleteOne(r.dl(), database::byId(project->ID)).ok();
    if (!undone) r.retract<Project>(project->ID);
    if (!r.failed()) r.fail(403, "Insufficient permissions");
    return;
  }
  ctx.json(201, models::toJson(*project));
}

void GetProject(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  const int64_t flags = r.projectMember(projectId, "Access denied");
  const Project project =
      r.mustFind<Project>(projectId, "Project not found", "Failed to fetch project");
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
  // The answer is the project as stored afterwards; one that is gone (its rows
  // outlived it) answers 404.
  const Project project = r.setAndReload<Project>(
      projectId, fields, {.notFound = "Project not found", .failed = "Failed to update project"});
  if (r.failed()) return;
  ctx.json(200, models::toJson(project));
}

void ArchiveProject(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  r.projectRole(projectId, RoleAdmin, "Insufficient permissions");
  constexpr std::string_view kFailed = "Failed to archive project";
  const Project project = r.mustFind<Project>(projectId, "Project not found", kFailed);
  if (r.failed()) return;

  // A toggle of the value read: two toggles at once can both write the same value.
  const bool archived = !project.IsArchived;
  const auto matched = r.setStamped<Project>(
      database::byId(projectId), Fields<Project>().add(&Project::IsArchived, archived), kFailed);
  if (!matched || !r.require(*matched > 0, 404, "Project not found")) return;
  ctx.json(200, json::object({{"is_archived", json::boolean(archived)}}));
}

void DeleteProject(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  r.projectRole(projectId, RoleOwner, "Only owners can delete projects");
  if (r.failed()) return;

  // What belongs to the project first, then the project, then its rows: a step
  // that fails (503) stops the work and leaves the project, or at least its rows,
  // in place, so that a second deletion can finish it and nothing is left behind
  // that no deletion reaches (cards the reminder would still find, say).
  constexpr std::string_view kFailed = "Failed to delete project";
  r.deleteMany<models::Card>(where(&models::Card::ProjectID, projectId), kFailed);
  r.deleteMany<BoardColumn>(where(&BoardColumn::ProjectID, projectId), kFailed);
  r.deleteMany<models::Event>(
      where(&models::Event::ScopeID, projectId).add(&models::Event::Scope, "project"), kFailed);
  r.deleteMany<models::File>(where(&models::File::ProjectID, projectId), kFailed);
  r.deleteMany<models::Webhook>(where(&models::Webhook::ProjectID, projectId), kFailed);
  r.deleteMany<models::Whiteboard>(where(&models::Whiteboard::ProjectID, projectId), kFailed);
  r.deleteOne<Project>(database::byId(projectId), kFailed);
  r.deleteMany<ProjectMember>(where(&ProjectMember::ProjectID, projectId), kFailed);
  r.projectDeleted(projectId);
  if (r.failed()) return;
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
