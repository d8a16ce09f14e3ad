/*
 * Builds the JSON of presence frames in two steps: a list function turns people into an array
 * text, and a frame function puts that text into an object. Nothing is kept between calls.
 */
#include "handlers/presence.h"

#include <set>

#include "json/writer.h"

namespace handlers {

namespace {

std::string entry(const Person& p) {
  return json::object({{"name", json::str(p.name)}, {"user_id", json::str(p.userID)}});
}

}  // namespace

std::string onlineUsersOf(const std::vector<Person>& people) {
  std::vector<std::string> users;
  // Holds views into the caller's strings, which must outlive the call. Connections of users A, A,
  // B give two entries here and three in userListOf.
  std::set<std::string_view> seen;
  for (const Person& p : people) {
    if (seen.insert(p.userID).second) users.push_back(entry(p));
  }
  return json::array(users);
}

std::string userListOf(const std::vector<Person>& people) {
  std::vector<std::string> users;
  users.reserve(people.size());
  for (const Person& p : people) users.push_back(entry(p));
  return json::array(users);
}

// The users argument must already be JSON, since it goes in without json::str.
std::string chatPresenceFrame(const std::string& users) {
  return json::object({{"type", json::str("presence")}, {"users", users}});
}

std::string whiteboardPresenceFrame(std::string_view type, const Person& who,
                                    const std::string& users) {
  return json::object({
      {"name", json::str(who.name)},
      {"type", json::str(type)},
      {"user_id", json::str(who.userID)},
      {"users", users},
  });
}

std::string whiteboardUsersFrame(const std::string& users) {
  return json::object({{"type", json::str("users")}, {"users", users}});
}

}  // namespace handlers
