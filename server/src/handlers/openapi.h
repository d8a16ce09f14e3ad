// The API's own description: the OpenAPI document of every route, served as JSON.
//
// The document is written by hand in api/openapi.yaml at the repository root; the
// build converts it to JSON and compiles it in (cmake/embed_openapi.py), so the
// answer does not depend on the working directory or on files beside the binary.
#pragma once

#include <string_view>

#include "handlers/groups.h"

namespace web {
class Ctx;
}

namespace handlers {

// The document as JSON text (generated source).
extern const std::string_view kOpenAPIDocument;

void ServeOpenAPIDocument(web::Ctx& ctx);

// GET /api/openapi.json, without a token.
void openAPIRoutes(Groups& g);

}  // namespace handlers
