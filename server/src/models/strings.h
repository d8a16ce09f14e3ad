// The strict text conversions used when binding request values: parseInt64 and
// parseBool read form, multipart and XML values with no blanks, no trailing
// garbage and no overflow.
#pragma once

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

}  // namespace models
