// The records that travel on a broker channel: a message is one or more records,
// each a type letter and a fixed number of fields, every one written as a netstring
// ("<length>:<bytes>"), so that any bytes (a display name, a frame) pass unchanged.
// The broker's scripts write records the same way.
//
//   J seq proc conn user name   a client joined (seq orders the room's members)
//   L proc conn                 a client left
//   S proc token                the end of one process's sync (handlers/shared_rooms.h)
//   F proc conn mode frame      a frame for the room's clients; mode "a" for all of
//                               them, "x" for all but the sender (proc, conn)
//   E proc kind access project team user actor data
//                               a live event (handlers/shared_events.h)
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace broker {

struct Record {
  char type = 0;
  std::array<std::string_view, 8> fields{};
  size_t count = 0;
  std::string_view operator[](size_t i) const { return fields[i]; }
};

// Appends one netstring to out.
void appendField(std::string& out, std::string_view field);

// The fields each record type carries after its type; 0 for an unknown type.
size_t fieldsOf(char type);

// The next netstring at the start of in, which is advanced past it.
bool nextField(std::string_view& in, std::string_view& field);
// The next record at the start of in, which is advanced past it; false when it does
// not read (an unknown type, a bad length, too few fields).
bool readRecord(std::string_view& in, Record& record);

// Calls fn(const Record&) for each record of the message, in order; the views point
// into the message. Stops at the first record that does not read and gives false;
// true when all of it read.
template <class F>
bool forEachRecord(std::string_view message, F&& fn) {
  Record r;
  while (!message.empty()) {
    if (!readRecord(message, r)) return false;
    fn(static_cast<const Record&>(r));
  }
  return true;
}

}  // namespace broker
