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
      // Calendars: a team's or a project's events in date order, also by month.
      index("events", "scope_scope_id_date",
            Document().add("scope", 1).add("scope_id", 1).add("date", 1)),
      // A team's docs, most recently changed first.
      index("docs", "team_id_updated_at", Document().add("team_id", 1).add("updated_at", -1)),
      // A project's webhooks, newest first.
      index("webhooks", "project_id_created_at",
            Document().add("project_id", 1).add("created_at", -1)),
  };
}

}  // namespace handlers
