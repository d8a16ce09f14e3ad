// Time: RFC 3339 text, millisecond conversion, parsing and the local clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <optional>
#include <string>

#include "models/types.h"

using models::Time;

namespace {

TEST(TimeText, Rfc3339) {
  struct Case {
    int64_t sec;
    int32_t nsec;
    int32_t offset;
    const char* want;
  };
  // sec counts in UTC and offset only moves the clock shown: 12:34:56 with 7200 reads 14:34:56.
  // nsec counts forward from sec even before 1970, so -1 s and 999000000 ns is one millisecond
  // before the epoch. Trailing zeros of the fraction are cut.
  const Case cases[] = {
      {Time::kUnsetSeconds, 0, 0, "0001-01-01T00:00:00Z"},
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1709210096, 500000000, 0, "2024-02-29T12:34:56.5Z"},
      {1709210096, 123000000, 0, "2024-02-29T12:34:56.123Z"},
      {1709210096, 120000000, 0, "2024-02-29T12:34:56.12Z"},
      {1709210096, 1, 0, "2024-02-29T12:34:56.000000001Z"},
      {1709210096, 123456789, 0, "2024-02-29T12:34:56.123456789Z"},
      {1709210096, 0, 7200, "2024-02-29T14:34:56+02:00"},
      {1709210096, 0, -19800, "2024-02-29T07:04:56-05:30"},
      // The offset moves the wall clock across midnight and a month end.
      {1709250000, 0, 3600, "2024-03-01T00:40:00+01:00"},
      {-1, 999000000, 0, "1969-12-31T23:59:59.999Z"},
      {253402300799, 0, 0, "9999-12-31T23:59:59Z"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},
      // Offsets with seconds show whole minutes only.
      {0, 0, 3208, "1970-01-01T00:53:28+00:53"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Time::fromUnix(c.sec, c.nsec, c.offset).rfc3339(), c.want) << c.sec << " " << c.nsec;
  }
  EXPECT_EQ(Time{}.rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time{}.isUnset());
}

// The civil-date conversion agrees with the C library over a wide span of days,
// from the year 1 to far in the future.
TEST(TimeText, AgreesWithGmtime) {
  // Each step is 97 days, 1 hour and 7 seconds, so the time of day shifts along with the date. The
  // end stays within year 9999, which keeps the year at four digits.
  for (int64_t sec = Time::kUnsetSeconds; sec < 253402300799; sec += 86400 * 97 + 3607) {
    time_t t = static_cast<time_t>(sec);
    struct tm tm {};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    // Six ints of at most 11 characters, six separators and the closing null need 73 bytes.
    char want[80];
    std::snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::string got = Time::fromUnix(sec).rfc3339();
    ASSERT_EQ(got, want) << sec;
    auto back = Time::parseRfc3339(got);
    ASSERT_TRUE(back.has_value()) << got;
    ASSERT_EQ(back->sec, sec) << got;
  }
}

TEST(TimeMillis, FromAndTo) {
  struct Case {
    int64_t ms;
    int64_t sec;
    int32_t nsec;
  };
  // Seconds round down, so nsec is never negative: -1001 ms becomes -2 s and 999000000 ns, as
  // -2000 + 999 = -1001. Division that cuts toward zero would give -1 s and a negative rest.
  const Case cases[] = {
      {0, 0, 0},      {1500, 1, 500000000},   {-1, -1, 999000000},
      {-1000, -1, 0}, {-1001, -2, 999000000}, {-62135596800000, Time::kUnsetSeconds, 0},
  };
  for (const auto& c : cases) {
    Time t = Time::fromMillis(c.ms);
    EXPECT_EQ(t.sec, c.sec) << c.ms;
    EXPECT_EQ(t.nsec, c.nsec) << c.ms;
    EXPECT_EQ(t.offset, 0);
    EXPECT_EQ(t.millis(), c.ms);
  }
  EXPECT_TRUE(Time::fromMillis(-62135596800000).isUnset());
  EXPECT_EQ(Time{}.millis(), -62135596800000);
  // Digits below the millisecond are dropped.
  EXPECT_EQ(Time::fromUnix(2, 999999999).millis(), 2999);
  // Dropping digits goes toward the past here too: the instant is -1999.000001 ms and gives -2000,
  // not -1999.
  EXPECT_EQ(Time::fromUnix(-2, 999999).millis(), -2000);
}

TEST(TimeParse, RoundTrips) {
  // Text comes back unchanged only when it is already in the form rfc3339() writes: Z for a zero
  // offset and no trailing zeros in the fraction. Year 0000 is a leap year and lies before the
  // unset time.
  const char* texts[] = {
      "2024-02-29T12:34:56.789Z",
      "2024-01-01T00:00:00+05:30",
      "0001-01-01T00:00:00Z",
      "0000-02-29T00:00:00Z",
      "1969-12-31T23:59:59.999999999-01:00",
      "2000-02-29T23:59:59.000000001+23:59",
      "9999-12-31T23:59:59Z",
  };
  for (const char* text : texts) {
    auto t = Time::parseRfc3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(t->rfc3339(), text);
  }
}

TEST(TimeParse, Values) {
  auto a = Time::parseRfc3339("2024-01-01T02:00:00+02:00");
  auto b = Time::parseRfc3339("2024-01-01T00:00:00Z");
  ASSERT_TRUE(a && b);
  // 02:00 at +02:00 is 00:00 UTC, so sec agrees while the offsets differ.
  EXPECT_EQ(*a, *b);  // the same instant
  EXPECT_EQ(a->offset, 7200);
  EXPECT_EQ(b->sec, 1704067200);

  // Both the trailing zeros and the "-00:00" are accepted but not kept: the text comes back with
  // .12 and Z.
  auto c = Time::parseRfc3339("2024-01-01T00:00:00.1200-00:00");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->nsec, 120000000);
  EXPECT_EQ(c->rfc3339(), "2024-01-01T00:00:00.12Z");

  auto d = Time::parseRfc3339("2024-01-01T00:00:00.000Z");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->rfc3339(), "2024-01-01T00:00:00Z");

  // Midnight at -08:00 is 08:00 UTC, so the offset is subtracted to get sec: 0 - (-28800) = 28800.
  auto e = Time::parseRfc3339("1970-01-01T00:00:00-08:00");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sec, 8 * 3600);
  EXPECT_EQ(e->offset, -8 * 3600);

  auto f = Time::parseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->isUnset());
}

TEST(TimeParse, Rejects) {
  // Each text should fail for one reason, such as a field out of range, a missing digit or
  // something after the zone. A leap second (:60) and a tenth fraction digit are refused as well,
  // and the last text starts with full-width digits, which do not count as digits.
  const char* texts[] = {
      "",
      "2024-01-01",
      "2024-01-01T00:00:00",   // no zone
      "2024-01-01t00:00:00Z",  // lower-case T
      "2024-01-01T00:00:00z",  // lower-case Z
      "2024-01-01 00:00:00Z",
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // century, not a leap year
      "2024-04-31T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-32T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:60:00Z",
      "2024-01-01T00:00:60Z",
      "2024-01-01T00:00:00.Z",  // fraction without digits
      "2024-01-01T00:00:00.1234567890Z",
      "2024-01-01T00:00:00+5:00",
      "2024-01-01T00:00:00+0530",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00+05:60",
      "2024-01-01T00:00:00+05:30x",
      "2024-01-01T00:00:00Zx",
      "24-01-01T00:00:00Z",
      "+2024-01-01T00:00:00Z",
      "2024-1-01T00:00:00Z",
      "2024-01-01T0a:00:00Z",
      "２０24-01-01T00:00:00Z",
  };
  for (const char* text : texts) {
    EXPECT_FALSE(Time::parseRfc3339(text).has_value()) << text;
  }
}

TEST(TimeCompare, IgnoresZone) {
  Time a = Time::fromUnix(100, 5, 0);
  Time b = Time::fromUnix(100, 5, 3600);
  EXPECT_EQ(a, b);
  EXPECT_LT(Time::fromUnix(100, 4), a);
  // Seconds decide before nanoseconds: 101 s and 0 ns is later than 100 s and 5 ns.
  EXPECT_GT(Time::fromUnix(101, 0), a);
  EXPECT_EQ(b.utc().offset, 0);
  EXPECT_EQ(a.addSeconds(60).sec, 160);
}

TEST(TimeNow, LocalZoneAndClock) {
  const char* old = getenv("TZ");
  // Copied, because setenv() may invalidate the pointer from getenv(). The optional keeps an unset
  // TZ apart from an empty one.
  std::optional<std::string> saved;
  if (old != nullptr) saved = old;
  setenv("TZ", "XST-05:30", 1);  // a POSIX zone string: 5 h 30 min east of UTC
  // Makes the C library take up the new TZ; localtime_r, for one, need not look at it by itself.
  tzset();

  // time() may read a coarser clock that lags behind; compare with the same clock.
  struct timespec before {
  }, after{};
  clock_gettime(CLOCK_REALTIME, &before);
  Time t = Time::now();
  clock_gettime(CLOCK_REALTIME, &after);

  // Put back before the first expectation, so the tests that follow in this process run in their
  // own zone whatever the outcome here.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  // 5 * 3600 + 30 * 60 = 19800. POSIX zone strings count west as positive, hence the minus in TZ
  // for an offset to the east.
  EXPECT_EQ(t.offset, 19800);
  EXPECT_GE(t.sec, before.tv_sec);
  EXPECT_LE(t.sec, after.tv_sec);
  EXPECT_GE(t.nsec, 0);
  EXPECT_LT(t.nsec, 1000000000);
  EXPECT_TRUE(t.rfc3339().ends_with("+05:30")) << t.rfc3339();
}

}  // namespace
