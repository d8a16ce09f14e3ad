/*
 * Answers two probes from fixed bodies, each built once on first use; only readiness depends on
 * the store, through a ping bounded by its own deadline.
 */
#include "handlers/health.h"

#include "database/database.h"
#include "json/writer.h"
#include "web/ctx.h"

namespace handlers {

void Health(web::Ctx& ctx) {
  static const std::string body = json::object({
      {"message", json::str("VOKT API is running")},
      {"status", json::str("ok")},
  });
  ctx.json(200, body);
}

void Ready(web::Ctx& ctx) {
  static const std::string body = json::object({
      {"message", json::str("VOKT API is ready")},
      {"status", json::str("ready")},
  });
  if (!database::ping(database::Deadline(kReadyLimit)).ok()) {
    ctx.setHeader("Retry-After", "1");
    return ctx.error(503, "Store is not answering");
  }
  ctx.json(200, body);
}

void healthRoutes(Groups& g) {
  // The flag fits because Health makes no store call; a handler that waits must be registered
  // without it, as Ready is.
  g.api.get("/health", {Health}, web::kNonBlocking);
  // Asks the store, so it runs on the worker pool.
  g.api.get("/health/ready", {Ready});
}

}  // namespace handlers
