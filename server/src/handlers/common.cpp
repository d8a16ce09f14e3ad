/*
 * Parses a request's id texts into ObjectIds, answering the client directly when one is malformed.
 */
#include "handlers/common.h"

namespace handlers {

std::optional<models::ObjectId> callerId(web::Ctx& ctx) {
  auto id = models::ObjectId::parse(ctx.local("user_id"));
  // The empty id returned below tells the handler to stop without answering again.
  if (!id) ctx.error(401, "Invalid user");
  return id;
}

std::optional<models::ObjectId> pathId(web::Ctx& ctx, std::string_view param,
                                       std::string_view errorText) {
  auto id = models::ObjectId::parse(ctx.param(param));
  if (!id) ctx.error(400, errorText);
  return id;
}

}  // namespace handlers
