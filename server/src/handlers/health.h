// The health answer: a fixed JSON object that never touches the store.
#pragma once

#include "handlers/groups.h"

namespace web {
class Ctx;
}

namespace handlers {

void Health(web::Ctx& ctx);

void healthRoutes(Groups& g);

}  // namespace handlers
