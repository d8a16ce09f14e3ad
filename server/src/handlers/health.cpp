#include "handlers/health.h"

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

void healthRoutes(Groups& g) {
  g.api.get("/health", {Health}, web::kNonBlocking);
}

}  // namespace handlers
