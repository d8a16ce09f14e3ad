/*
 * Serves the compiled-in API document on one GET route, copying it for each answer.
 */
#include "handlers/openapi.h"

#include <string>

#include "web/ctx.h"

namespace handlers {

void ServeOpenAPIDocument(web::Ctx& ctx) {
  ctx.json(200, std::string(kOpenAPIDocument));
}

void openAPIRoutes(Groups& g) {
  g.api.get("/openapi.json", {ServeOpenAPIDocument}, web::kNonBlocking);
}

}  // namespace handlers
