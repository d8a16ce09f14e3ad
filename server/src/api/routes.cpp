// The route table, read in one place: the groups in their order, then each area's
// routes (registered by the area itself, next to its handlers), the sockets, the
// static front end and the fallback.
#include "api/routes.h"

#include "handlers/apikeys.h"
#include "handlers/auth.h"
#include "handlers/chat.h"
#include "handlers/groups.h"
#include "handlers/health.h"
#include "handlers/notifications.h"
#include "handlers/rooms.h"
#include "handlers/users.h"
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

  handlers::healthRoutes(g);        // GET /api/health
  handlers::accountRoutes(g);       // /api/auth/...
  handlers::profileRoutes(g);       // /api/users/me..., /api/users/search, /api/avatar/:userId
  handlers::apiKeyRoutes(g);        // /api/users/me/api-keys...
  handlers::chatRoutes(g);          // GET /api/teams/:teamId/chat
  handlers::whiteboardRoutes(g);    // /api/projects/:projectId/whiteboard
  handlers::notificationRoutes(g);  // /api/notifications...

  // The sockets: /ws/whiteboard/:id, /ws/team/:id/chat.
  handlers::socketRoutes(g);

  // The static front end, then the fallback for everything no route answered.
  app.router().add("GET", "/*", {web::staticFront}, web::kNonBlocking);
  app.router().add("GET", "/*", {web::fallback}, web::kNonBlocking);
}

}  // namespace api
