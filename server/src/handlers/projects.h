// Projects and their explicit members.
//
// A project belongs to a team or, with the zero team id, to nobody (a personal
// project). Access follows getProjectRole (handlers/roles.h): the caller's
// ProjectMember row when there is one, else the team role of a team project. Every
// new project gets the board columns "To Do", "In Progress" and "Done" at positions
// 0, 1, 2; the creator of a personal project gets a row with RoleOwner, the creator
// of a team project none (his team role lets him in). Deleting a project removes its
// columns, cards, member rows, project events, file records, webhooks and
// whiteboard, in that order; the files on disk and notifications stay.
//
// ProjectMember rows are added, changed and removed by project admins; nothing
// prevents two rows for one user (lookups then use the first the store returns), and
// the added user need not exist or belong to the team.
#pragma once

#include "handlers/groups.h"

namespace web {
class Ctx;
}

namespace handlers {

void ListProjects(web::Ctx& ctx);
void CreatePersonalProject(web::Ctx& ctx);
void ListTeamProjects(web::Ctx& ctx);
void CreateProject(web::Ctx& ctx);
void GetProject(web::Ctx& ctx);
void UpdateProject(web::Ctx& ctx);
void ArchiveProject(web::Ctx& ctx);
void DeleteProject(web::Ctx& ctx);

void ListProjectMembers(web::Ctx& ctx);
void AddProjectMember(web::Ctx& ctx);
void UpdateProjectMemberRole(web::Ctx& ctx);
void RemoveProjectMember(web::Ctx& ctx);

void projectRoutes(Groups& g);
void projectMemberRoutes(Groups& g);

}  // namespace handlers
