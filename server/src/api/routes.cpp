#include "api/routes.h"

#include "handlers/apikeys.h"
#include "handlers/auth.h"
#include "handlers/health.h"
#include "handlers/notifications.h"
#include "handlers/users.h"
#include "middleware/auth.h"
#include "web/static_files.h"

namespace api {

using middleware::Protected;

void registerRoutes(web::App& app) {
  constexpr bool kInline = false;  // answered on the network thread: no store, no disk

  web::Group api = app.group("/api");
  api.get("/health", {handlers::Health}, kInline);

  // Accounts. The group has no guard: only logout carries Protected, in its own chain.
  web::Group auth = api.group("/auth");
  auth.post("/register", {handlers::Register});
  auth.post("/login", {handlers::Login});
  auth.post("/refresh", {handlers::RefreshToken});
  auth.post("/logout", {Protected, handlers::Logout}, kInline);
  // Any user's avatar, without a token.
  api.get("/avatar/:userId", {handlers::ServePublicAvatar});

  // Guarded groups. Their guard runs for every path under the prefix, also when no
  // route of the group matches.
  web::Group users = api.group("/users", Protected);
  [[maybe_unused]] web::Group teams = api.group("/teams", Protected);
  [[maybe_unused]] web::Group projects = api.group("/projects", Protected);
  [[maybe_unused]] web::Group cards = api.group("/cards", Protected);
  [[maybe_unused]] web::Group events = api.group("/events", Protected);
  web::Group notifications = api.group("/notifications", Protected);
  [[maybe_unused]] web::Group docs = api.group("/docs", Protected);
  [[maybe_unused]] web::Group files = api.group("/files", Protected);
  [[maybe_unused]] web::Group webhooks = api.group("/webhooks", Protected);

  // The caller's profile, user search and avatar (the /api/users group).
  users.get("/me", {handlers::GetMe});
  users.put("/me", {handlers::UpdateMe});
  users.put("/me/password", {handlers::ChangePassword});
  users.get("/search", {handlers::SearchUsers});
  users.post("/me/avatar", {handlers::UploadUserAvatar});
  users.get("/me/avatar", {handlers::ServeUserAvatar});

  // Personal API keys (the /api/users group).
  users.get("/me/api-keys", {handlers::ListAPIKeys});
  users.post("/me/api-keys", {handlers::CreateAPIKey});
  users.del("/me/api-keys/:keyId", {handlers::RevokeAPIKey});

  // The notification inbox; "" is the group's root path, /api/notifications.
  notifications.get("", {handlers::ListNotifications});
  notifications.put("/read-all", {handlers::MarkAllNotificationsRead});
  notifications.put("/:notifId/read", {handlers::MarkNotificationRead});
  notifications.del("/:notifId", {handlers::DeleteNotification});

  // The static front end, then the fallback for everything no route answered.
  app.router().add("GET", "/*", {web::staticFront}, kInline);
  app.router().add("GET", "/*", {web::fallback}, kInline);
}

}  // namespace api
