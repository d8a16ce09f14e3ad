// Calendar events of teams and projects, kept in one collection and told apart by
// their scope: "org" for a team's event, "project" for a project's.
//
// Any member lists a calendar, earliest date first (dates compared as text), and
// ?month=<text> keeps the events whose date begins with exactly that text, every
// character meaning only itself. Editors create events (title and date required,
// checked before the caller's role) and update them; admins delete them. For an
// event named by its id the role is the caller's team role when its scope is
// "org" and his project role otherwise. Texts are stored as sent, never parsed. An
// update sets only the non-empty texts the body gives (an unreadable body gives
// none), always moves updated_at and answers the event as stored.
#pragma once

#include "handlers/groups.h"

namespace web {
class Ctx;
}

namespace handlers {

inline constexpr const char* kTeamEventScope = "org";
inline constexpr const char* kProjectEventScope = "project";

void ListTeamEvents(web::Ctx& ctx);
void CreateTeamEvent(web::Ctx& ctx);
void ListProjectEvents(web::Ctx& ctx);
void CreateProjectEvent(web::Ctx& ctx);
void UpdateEvent(web::Ctx& ctx);
void DeleteEvent(web::Ctx& ctx);

// Team events, project events, and the routes of events named by their id.
void eventRoutes(Groups& g);

}  // namespace handlers
