// ASCII text helpers: case-folded comparison (header names, JSON keys, route
// segments) and the strict text conversions used when binding request values.
//
// equalsIgnoreCase compares two texts with ASCII letters folded; every other byte
// must match exactly. parseInt64 and parseBool are the strict text conversions of
// form, multipart and XML values: no blanks, no trailing garbage, no overflow.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace models {

constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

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

}  // namespace models
