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
      // The caller's teams and projects (ListTeams, ListProjects).
      index("team_members", "user_id", Document().add("user_id", 1)),
      // Role lookups, the invitation check and member counts and lists; unique, so
      // that two invitations of one user at once make one membership.
      index("team_members", "team_id_user_id", Document().add("team_id", 1).add("user_id", 1),
            true),
      // Project role lookups and member lists (rows may repeat: not unique).
      index("project_members", "project_id_user_id",
            Document().add("project_id", 1).add("user_id", 1)),
      // The caller's project rows (ListProjects).
      index("project_members", "user_id", Document().add("user_id", 1)),
      // A team's projects.
      index("projects", "team_id", Document().add("team_id", 1)),
      // The caller's keys.
      index("api_keys", "user_id", Document().add("user_id", 1)),
      // The caller's inbox, newest first.
      index("notifications", "user_id_created_at",
            Document().add("user_id", 1).add("created_at", -1)),
  };
}

}  // namespace handlers
