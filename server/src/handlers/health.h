// The health answer: a fixed JSON object that never touches the store.
#pragma once

namespace web {
class Ctx;
}

namespace handlers {

void Health(web::Ctx& ctx);

}  // namespace handlers
