// The shared prologue of every handler: the caller's id, ids from the path, and the
// deadline of the store work.
//
//   auto caller = callerId(ctx);                        // 401 {"error": "Invalid user"}
//   if (!caller) return;
//   auto keyId = pathId(ctx, "keyId", "Invalid key ID"); // 400 with that text
//   if (!keyId) return;
//   database::Deadline dl = database::Deadline::seconds(10);
#pragma once

#include <optional>
#include <string_view>

#include "models/types.h"
#include "web/ctx.h"

namespace handlers {

// The request-local "user_id" left by the guard, parsed; answers 401 "Invalid user"
// and returns nullopt when it is no ObjectId text.
std::optional<models::ObjectId> callerId(web::Ctx& ctx);

// A path parameter parsed as an ObjectId; answers 400 with the given text and
// returns nullopt when it does not parse.
std::optional<models::ObjectId> pathId(web::Ctx& ctx, std::string_view param,
                                       std::string_view errorText);

// The usual limit of one request's store work.
inline constexpr int kRequestSeconds = 10;

}  // namespace handlers
