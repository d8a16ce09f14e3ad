// Who is in a live room, as its frames say it: the lists of a chat's "presence"
// frame (one entry per user) and of a whiteboard's "join", "leave" and "users"
// frames (one entry per connection), each entry {"name","user_id"}, and the frames
// themselves. Used by the rooms of one process and by the rooms shared between
// processes alike, so both say the same.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace handlers {

struct Person {
  std::string_view userID;
  std::string_view name;
};

// One entry per distinct user id, in the order given; of a user's several
// connections the first gives the name.
std::string onlineUsersOf(const std::vector<Person>& people);
// One entry per connection, in the order given.
std::string userListOf(const std::vector<Person>& people);

// {"type":"presence","users"}
std::string chatPresenceFrame(const std::string& users);
// {"name","type","user_id","users"}: type "join" or "leave".
std::string whiteboardPresenceFrame(std::string_view type, const Person& who,
                                    const std::string& users);
// {"type":"users","users"}
std::string whiteboardUsersFrame(const std::string& users);

}  // namespace handlers
