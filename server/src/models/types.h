// Value types shared by every record: ObjectId and Time.
//
// ObjectId is the 12-byte store identifier. Its text form is 24 lower-case hex
// characters; parsing accepts either letter case and nothing else. The zero id
// (all zero bytes) means "not set".
//
// Time is an instant with nanosecond precision plus the zone offset it is shown in.
// Times read from the store are UTC with millisecond precision; times made by
// Time::now() carry the local zone. The default value is the unset time,
// midnight UTC on 1 January of the year 1.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace models {

struct ObjectId {
  std::array<uint8_t, 12> bytes{};

  bool isZero() const;
  std::string hex() const;  // 24 lower-case hexadecimal characters

  // Exactly 24 hexadecimal characters, in either letter case; anything else fails.
  static std::optional<ObjectId> parse(std::string_view text);
  // A new id from the store client's generator (time, process-random bytes, counter).
  static ObjectId generate();

  friend bool operator==(const ObjectId&, const ObjectId&) = default;
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
};

struct Time {
  // Seconds between 1970-01-01T00:00:00Z and 0001-01-01T00:00:00Z.
  static constexpr int64_t kUnsetSeconds = -62135596800;

  int64_t sec = kUnsetSeconds;  // seconds since the Unix epoch, UTC
  int32_t nsec = 0;             // 0 .. 999999999
  int32_t offset = 0;           // zone offset in seconds east of UTC, for display only

  // The current time in the server's local zone, full precision.
  static Time now();
  // A store date-time (milliseconds since the epoch), as UTC.
  static Time fromMillis(int64_t ms);
  static Time fromUnix(int64_t sec, int32_t nsec = 0, int32_t offset = 0);
  // RFC 3339 date-time with optional fraction and a "Z" or +hh:mm / -hh:mm zone.
  static std::optional<Time> parseRfc3339(std::string_view text);

  // Milliseconds since the epoch, as stored (sub-millisecond digits dropped).
  int64_t millis() const;
  bool isUnset() const { return sec == kUnsetSeconds && nsec == 0; }
  // RFC 3339 with only the non-zero fractional digits, "Z" for a zero offset.
  std::string rfc3339() const;

  Time addSeconds(int64_t s) const {
    Time t = *this;
    t.sec += s;
    return t;
  }
  Time utc() const {
    Time t = *this;
    t.offset = 0;
    return t;
  }

  // Instants compare by their position on the time line; the display zone is ignored.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec == b.sec && a.nsec == b.nsec;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
};

}  // namespace models

template <>
struct std::hash<models::ObjectId> {
  size_t operator()(const models::ObjectId& id) const noexcept {
    size_t h = 1469598103934665603ull;
    for (uint8_t b : id.bytes) h = (h ^ b) * 1099511628211ull;
    return h;
  }
};
