// A small streaming JSON writer.
//
// Keys are written in the order the caller gives them (records keep their field
// order); Object() sorts its members by key for answers built per request. Strings
// are escaped per RFC 8259 and any invalid UTF-8 byte is written as U+FFFD, so the
// output is always valid JSON. Doubles use the shortest text that reads back exactly.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

class Writer {
 public:
  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& integer(int64_t v);
  Writer& number(double v);
  // A double the way JavaScript writes it: decimal notation from 1e-6 up to below
  // 1e21, exponent notation ("1e-7", "1.5e+21") outside; shortest digits that read
  // back exactly either way.
  Writer& scriptNumber(double v);
  Writer& boolean(bool v);
  Writer& null();
  // An already encoded JSON value, written as it is.
  Writer& raw(std::string_view encoded);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  // One entry per open container: whether it already holds a member or element.
  std::vector<bool> nonEmpty_;
  bool afterKey_ = false;
};

// Appends the quoted, escaped form of s to out.
void appendQuoted(std::string& out, std::string_view s);
// The quoted, escaped form of s.
std::string quote(std::string_view s);

// A member of an object built per request: its key and its encoded value.
struct Member {
  std::string key;
  std::string value;  // encoded JSON
};

// An object whose members are written in ascending byte order of their keys.
std::string object(std::vector<Member> members);
// Encoded forms of plain values, for use in object().
inline std::string str(std::string_view s) {
  return quote(s);
}
std::string integer(int64_t v);
inline std::string boolean(bool v) {
  return v ? "true" : "false";
}
// An array of already encoded values.
std::string array(const std::vector<std::string>& encoded);

}  // namespace json
