#include "handlers/kit.h"

#include <cctype>

#include "database/fanout.h"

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

std::vector<database::Result<models::User>> usersById(const database::Deadline& dl,
                                                      const std::vector<models::ObjectId>& ids) {
  std::vector<database::Result<models::User>> users(ids.size());
  const database::Records<models::User> records;
  database::eachAtOnce(ids.size(), [&](size_t i) { users[i] = records.findById(dl, ids[i]); });
  return users;
}

std::string literalPattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (c == '\0') {
      out += "\\x00";
      continue;
    }
    if (std::ispunct(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace handlers
