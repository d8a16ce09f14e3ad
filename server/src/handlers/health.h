// The health answers. GET /api/health is a fixed JSON object that never touches
// the store: the process is up. GET /api/health/ready asks the store for a ping,
// for load balancers and operators: 200 {"message": "VOKT API is ready", "status":
// "ready"} when it answers within kReadyLimit, else 503 {"error": "Store is not
// answering"} with "Retry-After: 1".
#pragma once

#include <chrono>

#include "handlers/groups.h"

namespace web {
class Ctx;
}

namespace handlers {

inline constexpr std::chrono::seconds kReadyLimit{2};

void Health(web::Ctx& ctx);
void Ready(web::Ctx& ctx);

void healthRoutes(Groups& g);

}  // namespace handlers
