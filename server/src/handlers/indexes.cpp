#include "handlers/indexes.h"

namespace handlers {

namespace {

database::Index index(const char* collection, const char* name, database::Document keys,
                      bool unique = false) {
  return {collection, name, std::move(keys), unique};
}

}  // namespace

std::vector<database::Index> storeIndexes() {
  using database::Document;
  return {
      // Sign-in by e-mail, and the e-mail checks of registration and profile updates;
      // unique, so that two registrations of one address at once make one account.
      index("users", "email", Document().add("email", 1), true),
      // The caller's keys.
      index("api_keys", "user_id", Document().add("user_id", 1)),
      // The caller's inbox, newest first.
      index("notifications", "user_id_created_at",
            Document().add("user_id", 1).add("created_at", -1)),
      // A team's chat history, newest first, paged by _id.
      index("chat_messages", "team_id_id", Document().add("team_id", 1).add("_id", -1)),
      // A project's one whiteboard; unique, so that two first saves at once make one
      // record.
      index("whiteboards", "project_id", Document().add("project_id", 1), true),
  };
}

}  // namespace handlers
