// The route table: every group and route the server answers, in registration
// order (order decides where two routes could match one request).
#pragma once

#include "web/app.h"

namespace api {

void registerRoutes(web::App& app);

}  // namespace api
