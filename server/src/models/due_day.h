// The day key of a card's due date, kept in the store beside it.
//
// A store that serves equality from an index but not ranges (FerretDB, on either
// backend) reads every card to find those due within an hour. So each card the
// server writes carries, under "due_day", the calendar day (UTC) of its due_date:
// the reminder asks for the cards of each day its window touches by equality and
// then applies the window itself to the few it gets. The key is the server's own
// bookkeeping: it is not a member of the card record, so it is never decoded and
// never answered.
//
//   dueDayOf(ms)           the day of a date-time: whole days since 1970-01-01 UTC,
//                          rounded down (the day before 1970 is -1)
//   storedDueDay(iter)     the key a stored due_date value calls for: its day for a
//                          date-time; kListDay for an array, whose elements a range
//                          of the store matches one by one; none for anything else
//                          (null, a text, ...), which no range of date-times matches
//   inDueWindow(iter, ..)  whether a stored due_date lies in [from, to] (milliseconds,
//                          both included) as a store's range filter matches it: a
//                          date-time inside; an array whose latest date-time is at or
//                          after from and whose earliest is at or before to
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <variant>

namespace models {

// The store key of the day.
inline constexpr const char* kDueDayKey = "due_day";
// The key of the cards whose due_date is an array: no one day finds them, so the
// reminder asks for this key too when such cards exist.
inline constexpr const char* kListDay = "list";

inline constexpr int64_t kDayMillis = 24 * 60 * 60 * 1000;

int64_t dueDayOf(int64_t ms);

// A day, or the key of an array.
struct DueDay {
  std::variant<int64_t, bool> value;  // the day; or true for kListDay

  static DueDay day(int64_t d) { return DueDay{d}; }
  static DueDay list() { return DueDay{true}; }
  bool isList() const { return std::holds_alternative<bool>(value); }
  int64_t dayNumber() const { return std::get<int64_t>(value); }
  // Appends the key's value under `key` (an int64, or the text kListDay).
  void append(bson_t* doc, const char* key) const;

  friend bool operator==(const DueDay&, const DueDay&) = default;
};

// The key the due_date value at `it` calls for.
std::optional<DueDay> storedDueDay(const bson_iter_t* it);
// The key stored under due_day at `it`, when it is one the server writes (an
// integer day or kListDay); anything else counts as no key.
std::optional<DueDay> readDueDay(const bson_iter_t* it);

bool inDueWindow(const bson_iter_t* it, int64_t from, int64_t to);

}  // namespace models
