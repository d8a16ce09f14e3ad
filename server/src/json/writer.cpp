/*
 * Builds JSON text by appending straight to one string, with no tree in between. The value
 * methods, key() and the begin methods first go through separate(), which decides from afterKey_
 * and a stack of per-container flags whether a comma is due. Begin methods push a flag and end
 * methods pop it, so callers must pair them and follow each key with one value. The free functions
 * object() and array() run a Writer over values that are already encoded.
 */
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace json {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8Length(std::string_view s, size_t i) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
  // break the range tests.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out since they could only start overlong forms of ASCII. The length
  // test comes first, so cont() never reads past the end.
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      // Copy the run of plain characters at once.
      size_t j = i + 1;
      while (j < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    // Each continue resumes the while loop, so only the other control characters and bytes from
    // 0x80 up get past the switch.
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
      ++i;
      continue;
    }
    size_t len = utf8Length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that is not valid UTF-8
      // Skipping a single byte keeps valid text after a broken sequence: E2 82 41 gives two U+FFFD
      // and then "A".
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  out.push_back('"');
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

// After a key this only clears the flag, because the comma went in front of the key. Otherwise the
// innermost container's flag decides: in [1,2] the first value finds false and sets it, the second
// finds true and writes the comma. With no container open, nothing is written.
void Writer::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!nonEmpty_.empty()) {
    if (nonEmpty_.back()) out_.push_back(',');
    nonEmpty_.back() = true;
  }
}

Writer& Writer::beginObject() {
  separate();
  out_.push_back('{');
  // Pushed after separate(), which has to see and mark the parent's flag.
  nonEmpty_.push_back(false);
  return *this;
}

Writer& Writer::endObject() {
  out_.push_back('}');
  nonEmpty_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  separate();
  out_.push_back('[');
  nonEmpty_.push_back(false);
  return *this;
}

Writer& Writer::endArray() {
  out_.push_back(']');
  nonEmpty_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  appendQuoted(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::integer(int64_t v) {
  separate();
  // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::number(double v) {
  separate();
  if (!std::isfinite(v)) {
    out_ += "null";  // JSON has no text for NaN or infinity
    return *this;
  }
  char buf[32];
  // This overload picks the shorter of fixed and exponent form, so 100000 comes out as 1e+05,
  // where scriptNumber() gives 100000.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::scriptNumber(double v) {
  separate();
  if (!std::isfinite(v)) {
    out_ += "null";
    return *this;
  }
  // The shortest digits that read back exactly, from the exponent form: "d.ddde-7".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so a "+" is stepped over first.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  if (mantissa.front() == '-') {
    out_.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out_.push_back(digits[0]);
    if (digits.size() > 1) out_.append(".").append(digits, 1);
    // to_chars pads the exponent to two digits; going through an int drops the padding, so 1e-07
    // becomes 1e-7.
    out_.append(exponent < 0 ? "e-" : "e+").append(std::to_string(std::abs(exponent)));
    return *this;
  }
  // Decimal notation: the digits around the point, padded with zeros.
  const int n = static_cast<int>(digits.size());
  // For 0.00123 the digits are 123 and the exponent -3, giving "0.", two zeros, then 123. For
  // 1200, digits 12 and exponent 3 add two zeros. For 12.5, digits 125 and exponent 1 put the
  // point after two digits. Zero takes the middle branch and adds no padding.
  if (exponent < 0) {
    out_.append("0.").append(static_cast<size_t>(-exponent - 1), '0').append(digits);
  } else if (exponent >= n - 1) {
    out_.append(digits).append(static_cast<size_t>(exponent - (n - 1)), '0');
  } else {
    out_.append(digits, 0, static_cast<size_t>(exponent + 1))
        .append(".")
        .append(digits, static_cast<size_t>(exponent + 1));
  }
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view encoded) {
  separate();
  out_.append(encoded);
  return *this;
}

std::string object(std::vector<Member> members) {
  // Members with equal keys are all written, and the stable sort keeps them in the order given.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  Writer w;
  w.beginObject();
  for (const auto& m : members) w.key(m.key).raw(m.value);
  w.endObject();
  return w.take();
}

std::string integer(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string array(const std::vector<std::string>& encoded) {
  Writer w;
  w.beginArray();
  for (const auto& e : encoded) w.raw(e);
  w.endArray();
  return w.take();
}

}  // namespace json
