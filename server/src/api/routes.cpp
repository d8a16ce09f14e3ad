// The route table, read in one place: the groups in their order, then each area's
// routes (registered by the area itself, next to its handlers), the sockets, the
// static front end and the fallback.
#include "api/routes.h"

#include "handlers/apikeys.h"
#include "handlers/auth.h"
#include "handlers/boards.h"
#include "handlers/chat.h"
#include "handlers/docs.h"
#include "handlers/events.h"
#include "handlers/files.h"
#include "handlers/groups.h"
#include "handlers/health.h"
#include "handlers/notifications.h"
#include "handlers/openapi.h"
#include "handlers/projects.h"
#include "handlers/rooms.h"
#include "handlers/teams.h"
#include "handlers/users.h"
#include "handlers/webhooks.h"
#include "handlers/whiteboard.h"
#include "middleware/auth.h"
#include "web/static_files.h"

namespace api {

using middleware::Protected;

void registerRoutes(web::App& app) {
  web::Group api = app.group("/api");
  // Guarded groups run Protected for every path under their prefix, also when no
  // route of the group matches. The /api/auth group has no guard: only logout
  // carries Protected, in its own chain.
  handlers::Groups g{
      .api = api,
      .auth = api.group("/auth"),
      .users = api.group("/users", Protected),
      .teams = api.group("/teams", Protected),
      .projects = api.group("/projects", Protected),
      .cards = api.group("/cards", Protected),
      .events = api.group("/events", Protected),
      .notifications = api.group("/notifications", Protected),
      .docs = api.group("/docs", Protected),
      .files = api.group("/files", Protected),
      .webhooks = api.group("/webhooks", Protected),
      .ws = app.group("/ws"),
  };

  handlers::healthRoutes(g);         // GET /api/health
  handlers::openAPIRoutes(g);        // GET /api/openapi.json
  handlers::accountRoutes(g);        // /api/auth/...
  handlers::profileRoutes(g);        // /api/users/me..., /api/users/search, /api/avatar/:userId
  handlers::userFileRoutes(g);       // /api/users/me/files...
  handlers::apiKeyRoutes(g);         // /api/users/me/api-keys...
  handlers::teamRoutes(g);           // /api/teams, /api/teams/:teamId, .../members...
  handlers::teamFileRoutes(g);       // /api/teams/:teamId/files...
  handlers::teamImageRoutes(g);      // /api/teams/:teamId/{avatar,banner}, /api/team-media/...
  handlers::chatRoutes(g);           // GET /api/teams/:teamId/chat
  handlers::projectRoutes(g);        // /api/teams/:teamId/projects, /api/projects...
  handlers::projectMemberRoutes(g);  // /api/projects/:projectId/members...
  handlers::boardRoutes(g);         // /api/projects/:projectId/board, .../columns..., /api/cards...
  handlers::eventRoutes(g);         // /api/teams/:teamId/events, /api/projects/:projectId/events,
                                    // /api/events/:eventId
  handlers::docRoutes(g);           // /api/teams/:teamId/docs, /api/docs/:docId
  handlers::projectFileRoutes(g);   // /api/projects/:projectId/files...
  handlers::webhookRoutes(g);       // /api/projects/:projectId/webhooks, /api/webhooks/...
  handlers::whiteboardRoutes(g);    // /api/projects/:projectId/whiteboard
  handlers::notificationRoutes(g);  // /api/notifications...
  handlers::fileRoutes(g);          // /api/files/:fileId...

  // The sockets: /ws/whiteboard/:id, /ws/team/:id/chat, /ws/events.
  handlers::socketRoutes(g);

  // The static front end, then the fallback for everything no route answered.
  app.router().add("GET", "/*", {web::staticFront}, web::kNonBlocking);
  app.router().add("GET", "/*", {web::fallback}, web::kNonBlocking);
}

}  // namespace api
