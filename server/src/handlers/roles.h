// Role flags and the two lookups that every team- or project-scoped operation uses.
//
// A membership carries one integer of role flags. Checks read it as a rank
// (hasPermission is a signed numeric comparison, not a bit test); names read it as
// bits (roleName). A project's own ProjectMember row, when there is one, replaces
// the caller's team role for that project in both directions; a personal project
// (zero team id) is reachable only through such rows.
//
// getTeamRole and getProjectRole give the flags or a failure. Callers never show
// the failure: a missing row, a missing team or project and someone else's personal
// project (all kNotFound) are the same refusal, while a store that could not be
// asked is no answer at all (handlers/kit.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "database/database.h"
#include "models/fields.h"
#include "models/types.h"

namespace json {
class Writer;
}

namespace handlers {

inline constexpr int64_t RoleViewer = 1;
inline constexpr int64_t RoleEditor = 2;
inline constexpr int64_t RoleAdmin = 4;
inline constexpr int64_t RoleOwner = 8;

constexpr bool hasPermission(int64_t userRole, int64_t requiredRole) {
  return userRole >= requiredRole;
}

// Whether a member whose flags are mine may hand out the flags, or take them from a
// member who holds them: only flags he holds himself, read as ranks like
// hasPermission. So no member raises anyone above himself, and an owner's role is
// changed (or his membership ended) only by an owner.
constexpr bool mayAssignRole(int64_t mine, int64_t flags) {
  return hasPermission(mine, flags);
}

// "Owner" when bit 8 is set, else "Admin" for bit 4, "Editor" for bit 2, else
// "Viewer".
constexpr std::string_view roleName(int64_t flags) {
  if (flags & RoleOwner) return "Owner";
  if (flags & RoleAdmin) return "Admin";
  if (flags & RoleEditor) return "Editor";
  return "Viewer";
}

// The body of a role change of a team or project member.
struct RoleBody {
  int64_t RoleFlags = 0;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&RoleBody::RoleFlags, "role_flags"),
    };
    return t;
  }
};

// The flags of the user's membership of the team: one read of "team_members".
database::Result<int64_t> getTeamRole(const database::Deadline& dl, const models::ObjectId& teamID,
                                      const models::ObjectId& userID);

// The flags of the user in the project: the project row when there is one, else the
// team role of the project's team; a personal project without a row is refused.
database::Result<int64_t> getProjectRole(const database::Deadline& dl,
                                         const models::ObjectId& projectID,
                                         const models::ObjectId& userID);

// The two members "role_flags" and "role_name" of an object being written.
void writeRole(json::Writer& w, int64_t flags);

// The answer of a role change: {"role_flags", "role_name", "user_id"}.
std::string roleChangeAnswer(const models::ObjectId& userID, int64_t flags);

}  // namespace handlers
