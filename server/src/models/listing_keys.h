// The keys that two listings find their records by, kept in the store beside them.
//
// FerretDB serves equality from an index, but neither a missing field nor a
// pattern: the top level of a file area (its entries without parent_id) and a
// calendar's month (the events whose date starts with it) would be read from all
// of the area's entries and all of the calendar's events. So the server writes two
// keys of its own beside the fields, and the listings ask for them by equality
// (with their own filter still applied, so that a stale key never adds a record):
//
//   top_of      on a file entry without a folder: the id of its area (the team,
//               project or user whose top level it is in)
//   date_month  on an event: the first seven bytes of its date ("2026-03" of
//               "2026-03-14"), when the date has them and they are ASCII; a
//               month asked for in any other form is read by the pattern alone
//
// Neither is a member of its record: they are never decoded and never answered.
// The stored* functions give the key a record as stored calls for, from its
// raw fields, the way the store's own filters match them (an array matches
// through its elements), for the records that earlier versions or other writers
// left without one.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace models {

inline constexpr const char* kTopOfKey = "top_of";
inline constexpr const char* kDateMonthKey = "date_month";
inline constexpr size_t kMonthBytes = 7;

// Whether the month text of a listing is one date_month can find: seven ASCII
// bytes.
bool isMonthKey(std::string_view month);
// The date_month of a date: its first seven bytes when they are a month key.
std::optional<std::string_view> monthKeyOf(std::string_view date);

// Appends under `key` the top_of a stored file entry calls for: nothing when it
// has a parent_id or no ObjectId among its team_id, user_id and project_id (also
// the ObjectId elements of an array there); the one id; or an array of them all.
// Whether it appended.
bool appendStoredTopOf(bson_t* out, const char* key, const bson_t* entry);
// Appends under `key` the date_month a stored event calls for: that of a text
// date; an array of those of the text elements of an array date; nothing for any
// other date or when none has one. Whether it appended.
bool appendStoredMonth(bson_t* out, const char* key, const bson_t* event);

}  // namespace models
