// The strict text conversions used when binding request values: parseInt64 and
// parseBool read form, multipart and XML values with no blanks, no trailing
// garbage and no overflow. trimSpace cuts white space off both ends of a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace models {

// A decimal integer with an optional "+" or "-" sign, for example "-42".
constexpr std::optional<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (v < (kMin + digit) / 10) return std::nullopt;
    v = v * 10 - digit;
  }
  if (!negative) {
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

// The boolean texts "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F",
// "FALSE", "false", "False".
constexpr std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

namespace detail {

// Whether the code point is white space by Unicode's White_Space property.
constexpr bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the UTF-8 sequence s[i..i+n), or U+FFFF when it is malformed.
constexpr char32_t decodeAt(std::string_view s, size_t i, size_t n) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (n == 1) return b(i) < 0x80 ? b(i) : 0xFFFF;
  char32_t c = b(i) & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFF;
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  return c;
}

constexpr size_t sequenceLength(unsigned char lead) {
  return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

}  // namespace detail

// s without the white space (Unicode's White_Space, in UTF-8) at either end. Bytes
// that are not UTF-8 are not white space.
constexpr std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = detail::sequenceLength(static_cast<unsigned char>(s[0]));
    if (n > s.size() || !detail::isSpace(detail::decodeAt(s, 0, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // The start of the last sequence: back over at most three continuation bytes.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t n = s.size() - start;
    if (detail::sequenceLength(static_cast<unsigned char>(s[start])) != n ||
        !detail::isSpace(detail::decodeAt(s, start, n))) {
      break;
    }
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace models
