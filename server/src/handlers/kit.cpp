#include "handlers/kit.h"

namespace handlers {

models::ObjectId Request::caller() {
  if (failed()) return {};
  auto id = models::ObjectId::parse(ctx_.local("user_id"));
  if (!id) {
    fail(401, "Invalid user");
    return {};
  }
  me_ = *id;
  return me_;
}

models::ObjectId Request::pathId(std::string_view param, std::string_view text) {
  if (failed()) return {};
  auto id = models::ObjectId::parse(ctx_.param(param));
  if (!id) {
    fail(400, text);
    return {};
  }
  return *id;
}

int64_t Request::admit(const database::Result<int64_t>& role, std::optional<int64_t> min,
                       std::string_view refusal) {
  if (failed()) return 0;
  if (!role.ok() || (min && !hasPermission(role.value, *min))) {
    fail(403, refusal);
    return 0;
  }
  return role.value;
}

}  // namespace handlers
