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
      // Calendars: a team's or a project's events in date order, also by month.
      index("events", "scope_scope_id_date",
            Document().add("scope", 1).add("scope_id", 1).add("date", 1)),
      // A calendar's month, by the month key of the events' dates.
      index("events", "scope_scope_id_date_month",
            Document().add("scope", 1).add("scope_id", 1).add("date_month", 1)),
      // A team's docs, most recently changed first.
      index("docs", "team_id_updated_at", Document().add("team_id", 1).add("updated_at", -1)),
      // A project's webhooks, newest first.
      index("webhooks", "project_id_created_at",
            Document().add("project_id", 1).add("created_at", -1)),
      // The due-date reminder's check for a reminder of this card sent lately.
      index("notifications", "user_id_card_id_type_created_at",
            Document().add("user_id", 1).add("card_id", 1).add("type", 1).add("created_at", 1)),
      // A board's columns in order, and the column count of a new column.
      index("board_columns", "project_id_position",
            Document().add("project_id", 1).add("position", 1)),
      // The cards of a board's columns in order, a column's card count, and the
      // cards of a deleted column.
      index("cards", "column_id_position_id",
            Document().add("column_id", 1).add("position", 1).add("_id", 1)),
      // The cards of a project, when the project goes.
      index("cards", "project_id", Document().add("project_id", 1)),
      // The cards the due-date reminder looks for: by the day keys of its windows,
      // and by due_date for its range while older records lack their key, and
      // when those are filled in.
      index("cards", "due_day", Document().add("due_day", 1)),
      index("cards", "due_date", Document().add("due_date", 1)),
      // One level of a file area, in each of the three scopes; and the direct entries
      // of a folder, which its deletion removes whatever their scope.
      index("files", "project_id_parent_id", Document().add("project_id", 1).add("parent_id", 1)),
      index("files", "team_id_parent_id", Document().add("team_id", 1).add("parent_id", 1)),
      index("files", "user_id_parent_id", Document().add("user_id", 1).add("parent_id", 1)),
      index("files", "parent_id", Document().add("parent_id", 1)),
      // The top level of a file area, by the area key of its entries.
      index("files", "top_of", Document().add("top_of", 1)),
      // A team's chat history, newest first, paged by _id.
      index("chat_messages", "team_id_id", Document().add("team_id", 1).add("_id", -1)),
      // A project's one whiteboard; unique, so that two first saves at once make one
      // record.
      index("whiteboards", "project_id", Document().add("project_id", 1), true),
  };
}

}  // namespace handlers
