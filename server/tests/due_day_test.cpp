// The day key of a due date, and the reminder's window applied to a stored due_date.
#include <bson/bson.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "models/codec.h"
#include "models/due_day.h"
#include "models/records.h"

namespace {

using models::DueDay;
using models::dueDayOf;
using models::kDayMillis;

// A document made from canonical extended JSON, with its first value at it.
struct Value {
  // An EXPECT in a constructor records the failure and goes on, so text that doesn't parse leaves
  // doc null and the iterator zeroed, with the parser's message in the test output. The iterator
  // points into doc's buffer and is good only while this object lives.
  explicit Value(const std::string& json) {
    bson_error_t error;
    doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                             static_cast<ssize_t>(json.size()), &error);
    EXPECT_NE(doc, nullptr) << json << ": " << error.message;
    if (doc) {
      EXPECT_TRUE(bson_iter_init(&it, doc) && bson_iter_next(&it)) << json;
    }
  }
  // bson_destroy does nothing on null, so a failed parse needs no check here. This object alone
  // owns doc, which is why copying is deleted below: two copies would free the same document
  // twice.
  ~Value() { bson_destroy(doc); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  bson_t* doc = nullptr;
  bson_iter_t it{};
};

// The number travels as text inside $numberLong, which keeps all 64 bits and the sign: date(-1)
// gives {"$date": {"$numberLong": "-1"}}.
std::string date(int64_t ms) {
  return R"({"$date": {"$numberLong": ")" + std::to_string(ms) + R"("}})";
}

// Days are floored, while C++ division truncates toward zero: -1 / kDayMillis is 0, but the
// millisecond before the epoch belongs to day -1. An exact negative midnight must not be lowered
// again, so -kDayMillis stays -1 and one millisecond earlier gives -2.
TEST(DueDay, WholeDaysSince1970RoundedDown) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    int64_t ms;
    int64_t day;
  };
  // The smallest value is no multiple of a day, so its floor is one below the truncated quotient.
  // The two extremes also catch arithmetic that shifts the value before dividing, which would
  // overflow there.
  const Case cases[] = {
      {"the epoch", 0, 0},
      {"its last millisecond", kDayMillis - 1, 0},
      {"the next midnight", kDayMillis, 1},
      {"a millisecond before the epoch", -1, -1},
      {"the midnight before the epoch", -kDayMillis, -1},
      {"a millisecond before that", -kDayMillis - 1, -2},
      {"2024-02-29T00:00:00Z", 1709164800000, 19782},
      {"2024-02-29T23:59:59.999Z", 1709251199999, 19782},
      {"2024-03-01T00:00:00Z", 1709251200000, 19783},
      {"0001-01-01T00:00:00Z (the unset time)", -62135596800000, -719162},
      {"9999-12-31T23:59:59.999Z", 253402300799999, 2932896},
      {"the earliest date-time", kMin, kMin / kDayMillis - 1},
      {"the latest date-time", kMax, kMax / kDayMillis},
  };
  for (const Case& c : cases) EXPECT_EQ(dueDayOf(c.ms), c.day) << c.name;
}

// A date gives its day, an array gives the one key shared by arrays, even when empty, and the
// other types listed give no key. The number 19782 gets none either, although it looks like a
// finished day.
TEST(DueDay, TheKeyAStoredDueDateCallsFor) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<DueDay> key;
  };
  // 1709200000123 lies 35200123 ms (09:46:40.123) after the midnight 1709164800000, so both rows
  // give day 19782.
  const Case cases[] = {
      {"a midnight", date(1709164800000), DueDay::day(19782)},
      {"a time of day", date(1709200000123), DueDay::day(19782)},
      {"before 1970", date(-1), DueDay::day(-1)},
      {"an array of dates", "[" + date(0) + "]", DueDay::list()},
      {"an empty array", "[]", DueDay::list()},
      {"null", "null", std::nullopt},
      {"a text", R"("2024-02-29")", std::nullopt},
      {"a number", "19782", std::nullopt},
      {"a timestamp", R"({"$timestamp": {"t": 1709164800, "i": 1}})", std::nullopt},
      {"a document", R"({"day": 19782})", std::nullopt},
  };
  for (const Case& c : cases) {
    Value v(R"({"due_date": )" + c.value + "}");
    EXPECT_EQ(models::storedDueDay(&v.it), c.key) << c.name;
  }
}

// Reading goes by value rather than by one number type: 19782 as a 32-bit integer or as the double
// 19782.0 is the same day. A fraction is refused instead of rounded, and the only text accepted
// here is "list".
TEST(DueDay, TheKeysReadBack) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<DueDay> key;
  };
  const Case cases[] = {
      {"a 32-bit integer", R"({"$numberInt": "19782"})", DueDay::day(19782)},
      {"a 64-bit integer", R"({"$numberLong": "-719162"})", DueDay::day(-719162)},
      {"a whole double", R"({"$numberDouble": "19782.0"})", DueDay::day(19782)},
      {"a fraction", R"({"$numberDouble": "19782.5"})", std::nullopt},
      {"the arrays' key", R"("list")", DueDay::list()},
      {"another text", R"("2024-02-29")", std::nullopt},
      {"null", "null", std::nullopt},
      {"a date", date(0), std::nullopt},
  };
  for (const Case& c : cases) {
    Value v(R"({"due_day": )" + c.value + "}");
    EXPECT_EQ(models::readDueDay(&v.it), c.key) << c.name;
  }
  // What the server writes reads back as itself.
  for (const DueDay& key :
       {DueDay::day(0), DueDay::day(-3), DueDay::day(2932896), DueDay::list()}) {
    // The sample keys cover zero, a negative day, the last day of year 9999 and the arrays' key.
    // readDueDay returns an optional, and an empty one is unequal to a key, so a failed read is
    // caught by the same comparison.
    bson_t* doc = bson_new();
    key.append(doc, models::kDueDayKey);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, doc, models::kDueDayKey));
    EXPECT_EQ(models::readDueDay(&it), key);
    bson_destroy(doc);
  }
}

// Both ends belong to the window. For an array, one element at or after the start and one at or
// before the end are enough: in [0, 5000], 5000 meets the start 1000 and 0 meets the end 2000. [0,
// 999] has nothing that meets the start, and [2001, 9000] nothing that meets the end.
TEST(DueDay, TheWindowAsAStoreRangeMatchesIt) {
  const int64_t from = 1000, to = 2000;
  struct Case {
    const char* name;
    std::string value;
    bool in;
  };
  // Only date-times count: 1500 as a number or a text is outside although its value would fit.
  // Arrays are opened one level deep, so a date inside a nested array doesn't count.
  const Case cases[] = {
      {"the start", date(from), true},
      {"the end", date(to), true},
      {"inside", date(1500), true},
      {"a millisecond early", date(from - 1), false},
      {"a millisecond late", date(to + 1), false},
      {"an array with one inside", "[" + date(0) + ", " + date(1500) + "]", true},
      // The two bounds are met by different elements, as a store's range has it.
      {"an array around the window", "[" + date(0) + ", " + date(5000) + "]", true},
      {"an array before the window", "[" + date(0) + ", " + date(999) + "]", false},
      {"an array after the window", "[" + date(2001) + ", " + date(9000) + "]", false},
      {"an empty array", "[]", false},
      {"an array of other values", R"([1500, "1500", null])", false},
      {"a nested array", "[[" + date(1500) + "]]", false},
      {"a number", "1500", false},
      {"a timestamp", R"({"$timestamp": {"t": 1, "i": 500}})", false},
      {"null", "null", false},
  };
  for (const Case& c : cases) {
    Value v(R"({"due_date": )" + c.value + "}");
    EXPECT_EQ(models::inDueWindow(&v.it, from, to), c.in) << c.name;
  }
}

TEST(DueDay, ACardIsStoredWithTheKeyOfItsDueDateAndAnswersWithout) {
  models::Card card;
  card.DueDate = models::Time::fromMillis(1709200000123);
  bson_t* stored = models::toBson(card);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, stored, models::kDueDayKey));
  EXPECT_EQ(models::readDueDay(&it), DueDay::day(19782));
  // Read back, the key is no member of the record; the answer has no such key.
  models::Card back;
  // Reading must accept the additional due_day field, because toBson writes it into the stored
  // card.
  ASSERT_TRUE(models::fromBson(stored, back));
  EXPECT_EQ(models::toJson(back).find("due_day"), std::string::npos);
  bson_destroy(stored);

  // Without a due date the key must be absent altogether, not stored as null.
  card.DueDate.reset();
  stored = models::toBson(card);
  EXPECT_FALSE(bson_iter_init_find(&it, stored, models::kDueDayKey));
  bson_destroy(stored);
}

}  // namespace
