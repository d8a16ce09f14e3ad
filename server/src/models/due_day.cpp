#include "models/due_day.h"

#include <cmath>
#include <cstring>

#include "models/records.h"

namespace models {

int64_t dueDayOf(int64_t ms) {
  // Rounded down, also before 1970: C++ division rounds toward zero.
  int64_t d = ms / kDayMillis;
  if (ms % kDayMillis < 0) --d;
  return d;
}

void DueDay::append(bson_t* doc, const char* key) const {
  if (isList()) {
    bson_append_utf8(doc, key, -1, kListDay, -1);
  } else {
    bson_append_int64(doc, key, -1, dayNumber());
  }
}

std::optional<DueDay> storedDueDay(const bson_iter_t* it) {
  if (BSON_ITER_HOLDS_DATE_TIME(it)) return DueDay::day(dueDayOf(bson_iter_date_time(it)));
  if (BSON_ITER_HOLDS_ARRAY(it)) return DueDay::list();
  return std::nullopt;
}

std::optional<DueDay> readDueDay(const bson_iter_t* it) {
  if (BSON_ITER_HOLDS_INT32(it)) return DueDay::day(bson_iter_int32(it));
  if (BSON_ITER_HOLDS_INT64(it)) return DueDay::day(bson_iter_int64(it));
  if (BSON_ITER_HOLDS_DOUBLE(it)) {
    // A store may hand numbers back as doubles; equality compares them by value.
    const double v = bson_iter_double(it);
    if (std::trunc(v) == v && std::fabs(v) < 9.0e15) return DueDay::day(static_cast<int64_t>(v));
    return std::nullopt;
  }
  if (BSON_ITER_HOLDS_UTF8(it)) {
    uint32_t n = 0;
    const char* s = bson_iter_utf8(it, &n);
    if (n == std::strlen(kListDay) && std::memcmp(s, kListDay, n) == 0) return DueDay::list();
  }
  return std::nullopt;
}

bool inDueWindow(const bson_iter_t* it, int64_t from, int64_t to) {
  if (BSON_ITER_HOLDS_DATE_TIME(it)) {
    const int64_t ms = bson_iter_date_time(it);
    return from <= ms && ms <= to;
  }
  if (!BSON_ITER_HOLDS_ARRAY(it)) return false;
  // Each bound is met by some element (not necessarily the same one); only the
  // date-times among the elements count, nested arrays are not entered.
  bson_iter_t elems;
  if (!bson_iter_recurse(it, &elems)) return false;
  bool atOrAfterFrom = false, atOrBeforeTo = false;
  while (bson_iter_next(&elems)) {
    if (!BSON_ITER_HOLDS_DATE_TIME(&elems)) continue;
    const int64_t ms = bson_iter_date_time(&elems);
    atOrAfterFrom = atOrAfterFrom || ms >= from;
    atOrBeforeTo = atOrBeforeTo || ms <= to;
  }
  return atOrAfterFrom && atOrBeforeTo;
}

void Card::appendStored(bson_t* doc, const Card& c) {
  if (c.DueDate) DueDay::day(dueDayOf(c.DueDate->millis())).append(doc, kDueDayKey);
}

}  // namespace models
