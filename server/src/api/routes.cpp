#include "api/routes.h"

#include "handlers/health.h"
#include "middleware/auth.h"
#include "web/static_files.h"

namespace api {

using middleware::Protected;

void registerRoutes(web::App& app) {
  constexpr bool kInline = false;  // answered on the network thread: no store, no disk

  web::Group api = app.group("/api");
  api.get("/health", {handlers::Health}, kInline);

  // Guarded groups. Their guard runs for every path under the prefix, also when no
  // route of the group matches.
  web::Group users = api.group("/users", Protected);
  web::Group teams = api.group("/teams", Protected);
  web::Group projects = api.group("/projects", Protected);
  web::Group cards = api.group("/cards", Protected);
  web::Group events = api.group("/events", Protected);
  web::Group notifications = api.group("/notifications", Protected);
  web::Group docs = api.group("/docs", Protected);
  web::Group files = api.group("/files", Protected);
  web::Group webhooks = api.group("/webhooks", Protected);
  (void)users;
  (void)teams;
  (void)projects;
  (void)cards;
  (void)events;
  (void)notifications;
  (void)docs;
  (void)files;
  (void)webhooks;

  // The static front end, then the fallback for everything no route answered.
  app.router().add("GET", "/*", {web::staticFront}, kInline);
  app.router().add("GET", "/*", {web::fallback}, kInline);
}

}  // namespace api
