/*
 * Converts ids and instants between their in-memory, stored and text forms. Calendar work goes
 * through a day count relative to 1970-01-01: parsing turns a checked date into days and then
 * seconds, and formatting runs the inverse. An instant is held as UTC seconds plus a non-negative
 * nanosecond part, so the zone offset is subtracted when parsing and added back only when
 * printing. Floor division keeps that form valid before the epoch, where C++ division would round
 * towards zero.
 */
#include "models/types.h"

#include <bson/bson.h>
#include <time.h>

#include <cstring>

#include "base/ascii.h"

namespace models {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Floor division and its non-negative remainder, for instants before the epoch.
constexpr int64_t floorDiv(int64_t a, int64_t b) {
  // The quotient is truncated, so it is lowered by one when there is a remainder and the signs
  // differ. For -1 and 1000, q is 0 and becomes -1, and floorMod then gives 999.
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr int64_t floorMod(int64_t a, int64_t b) {
  return a - floorDiv(a, b) * b;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, day 1-31).
constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, which puts the leap day last; January and February belong to the year
  // before.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);             // [0, 399]
  // Day of the March-based year: 1 March gives 0, and 29 February gives 337 + 28 = 365.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  // The shift moves day 0 from 0000-03-01 to 1970-01-01. For that date era is 4, yoe 369, doy 306
  // and doe 135080, and 4 * 146097 + 135080 is exactly 719468.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day count since 1970-01-01.
constexpr CivilDate civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);                // [0, 146096]
  // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 + 4 -
  // 1 = 145999 gives year 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);  // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                       // [0, 11]
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;               // [1, 31]
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;                  // [1, 12]
  return {y + (m <= 2 ? 1 : 0), m, d};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
// Ties the calendar arithmetic to the default value of Time; a change to either that breaks the
// match stops the build.
static_assert(daysFromCivil(1, 1, 1) * kSecondsPerDay == Time::kUnsetSeconds);

constexpr bool isLeapYear(int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr unsigned daysInMonth(int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Needs m in 1 to 12, as it indexes the table directly; parseRfc3339 checks the month first.
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// Digits come out lowest first and are pushed in reverse. The width is a minimum: 7 at width 2
// gives "07", while a five-digit year keeps all its digits.
void appendDigits(std::string& out, uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Reads exactly n decimal digits at text[pos]; -1 when any of them is not a digit.
int64_t readDigits(std::string_view text, size_t pos, size_t n) {
  // Running past the end also gives -1, which no run of digits can produce.
  if (pos + n > text.size()) return -1;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// --- ObjectId -------------------------------------------------------------------

bool ObjectId::isZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string ObjectId::hex() const {
  return base::lowerHex(bytes.data(), bytes.size());
}

std::optional<ObjectId> ObjectId::parse(std::string_view text) {
  if (text.size() != 24) return std::nullopt;
  ObjectId id;
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    int hi = base::hexValue(text[2 * i]);
    int lo = base::hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

ObjectId ObjectId::generate() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);  // the library's shared, thread-safe context
  ObjectId id;
  std::memcpy(id.bytes.data(), oid.bytes, id.bytes.size());
  return id;
}

// --- Time -----------------------------------------------------------------------

Time Time::now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  time_t secs = ts.tv_sec;
  int32_t offset = 0;
  // If the local zone cannot be determined, the offset stays 0 and the time is shown as UTC.
  if (localtime_r(&secs, &local) != nullptr) offset = static_cast<int32_t>(local.tm_gmtoff);
  return fromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), offset);
}

Time Time::fromMillis(int64_t ms) {
  Time t;
  // For -1 ms this gives sec -1 and nsec 999000000, keeping nsec in its range.
  t.sec = floorDiv(ms, 1000);
  t.nsec = static_cast<int32_t>(floorMod(ms, 1000) * 1000000);
  t.offset = 0;
  return t;
}

Time Time::fromUnix(int64_t sec, int32_t nsec, int32_t offset) {
  Time t;
  // Carries an out-of-range nsec into the seconds: 10 s and -1 ns become 9 s and 999999999 ns.
  t.sec = sec + floorDiv(nsec, 1000000000);
  t.nsec = static_cast<int32_t>(floorMod(nsec, 1000000000));
  t.offset = offset;
  return t;
}

int64_t Time::millis() const {
  // As nsec is never negative in a normalised time, dropping digits moves to the earlier
  // millisecond, also before the epoch.
  return sec * 1000 + nsec / 1000000;
}

std::string Time::rfc3339() const {
  // The wall-clock reading in the time's own zone.
  const int64_t local = sec + offset;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  const int64_t daySec = local - days * kSecondsPerDay;
  const CivilDate date = civilFromDays(days);

  std::string out;
  out.reserve(36);
  if (date.year < 0) out.push_back('-');
  appendDigits(out, static_cast<uint64_t>(date.year < 0 ? -date.year : date.year), 4);
  out.push_back('-');
  appendDigits(out, date.month, 2);
  out.push_back('-');
  appendDigits(out, date.day, 2);
  out.push_back('T');
  appendDigits(out, static_cast<uint64_t>(daySec / 3600), 2);
  out.push_back(':');
  appendDigits(out, static_cast<uint64_t>(daySec / 60 % 60), 2);
  out.push_back(':');
  appendDigits(out, static_cast<uint64_t>(daySec % 60), 2);

  if (nsec != 0) {
    int digits = 9;
    int32_t frac = nsec;
    // Ends because nsec is not zero here. For 5000000 it leaves frac 5 and digits 3, and padding
    // to that width prints ".005".
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    out.push_back('.');
    appendDigits(out, static_cast<uint64_t>(frac), digits);
  }

  if (offset == 0) {
    out.push_back('Z');
  } else {
    // Whole minutes only; a seconds part of the offset is not shown.
    int32_t minutes = offset / 60;
    out.push_back(minutes < 0 ? '-' : '+');
    if (minutes < 0) minutes = -minutes;
    appendDigits(out, static_cast<uint64_t>(minutes / 60), 2);
    out.push_back(':');
    appendDigits(out, static_cast<uint64_t>(minutes % 60), 2);
  }
  return out;
}

std::optional<Time> Time::parseRfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20) return std::nullopt;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const int64_t year = readDigits(text, 0, 4);
  const int64_t month = readDigits(text, 5, 2);
  const int64_t day = readDigits(text, 8, 2);
  const int64_t hour = readDigits(text, 11, 2);
  const int64_t minute = readDigits(text, 14, 2);
  const int64_t second = readDigits(text, 17, 2);
  // The lower bounds also catch the -1 that readDigits returns for a non-digit.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  if (day > daysInMonth(year, static_cast<unsigned>(month))) return std::nullopt;

  size_t pos = 19;
  int32_t nsec = 0;
  if (text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n < 1 || n > 9) return std::nullopt;
    int64_t frac = readDigits(text, start, n);
    // Scales to nanoseconds: ".5" is read as 5 and becomes 500000000.
    for (size_t i = n; i < 9; ++i) frac *= 10;
    nsec = static_cast<int32_t>(frac);
  }

  int32_t offset = 0;
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == 'Z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    // The zone must end the text exactly; this is tested first so that the index pos + 3 is in
    // range.
    if (pos + 6 != text.size() || text[pos + 3] != ':') return std::nullopt;
    const int64_t oh = readDigits(text, pos + 1, 2);
    const int64_t om = readDigits(text, pos + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset = static_cast<int32_t>((oh * 60 + om) * 60);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const int64_t days =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  const int64_t local = days * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // The text gives wall-clock time, so 02:00 at +02:00 is stored as 00:00 UTC with offset 7200.
  return fromUnix(local - offset, nsec, offset);
}

}  // namespace models
