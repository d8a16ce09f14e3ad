#include "models/json_view.h"

#include <simdjson.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"

namespace models::detail {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

const element& el(const void* p) {
  return *static_cast<const element*>(p);
}

// Bodies up to this size reuse one parser per thread; larger ones get a parser of
// their own so that a thread does not keep a large buffer after one big request.
constexpr size_t kReusedParserLimit = 64 * 1024;

// The code unit of the escape "\uXXXX" at text[i], or -1 when there is none.
int escapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int d = base::hexValue(text[k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

bool isHighSurrogate(int u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(int u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// The text as the parser should read it, or nullopt when it reads the text as it
// stands. Two spellings of valid JSON that the parser would refuse, or read
// otherwise than JSON readers elsewhere do, are rewritten:
// - an integer of 20 digits or more, which may lie past the 64-bit range that the
//   parser refuses, gets the exponent "e0", so that it reads as the double it is
//   elsewhere (a field of integers still refuses it); so does minus zero, which the
//   parser reads as the integer 0, when minusZeroAsDouble;
// - an escaped UTF-16 surrogate that is not half of a pair becomes "\ufffd", the
//   replacement character that decoders elsewhere give for it.
// Valid JSON stays valid and invalid JSON stays invalid. The rewritten text keeps
// room for the parser's padding, so that the parser reads it where it is.
std::optional<std::string> normalized(std::string_view text, bool minusZeroAsDouble) {
  std::optional<std::string> out;
  size_t copied = 0;  // text[0, copied) is in out
  const auto replace = [&](size_t from, size_t to, std::string_view with) {
    if (!out) out.emplace().reserve(text.size() + 16 + simdjson::SIMDJSON_PADDING);
    out->append(text.substr(copied, from - copied)).append(with);
    copied = to;
  };
  const auto isNumberChar = [](char c) {
    return base::isAsciiDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"';) {
        if (text[i] != '\\') {
          ++i;
          continue;
        }
        const int unit = escapedUnit(text, i);
        if (unit < 0) {
          i += 2;  // another escape, or a malformed one the parser refuses
          continue;
        }
        if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(text, i + 6))) {
          i += 12;
          continue;
        }
        if (isHighSurrogate(unit) || isLowSurrogate(unit)) replace(i, i + 6, "\\ufffd");
        i += 6;
      }
      ++i;
      continue;
    }
    if (c != '-' && !base::isAsciiDigit(c)) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < text.size() && isNumberChar(text[i])) ++i;
    const std::string_view token = text.substr(start, i - start);
    if (token.find_first_of(".eE") != std::string_view::npos) continue;
    const size_t digits = token.size() - (token.front() == '-' ? 1 : 0);
    if (digits < 20 && !(minusZeroAsDouble && token == "-0")) continue;
    replace(i, i, "e0");
  }
  if (out) out->append(text.substr(copied));
  return out;
}

bool parseAndCall(simdjson::dom::parser& parser, std::string_view text,
                  FunctionRef<bool(const JsonView&)> fn, bool minusZeroAsDouble) {
  if (text.empty()) return false;  // no JSON, and no bytes for the parser to copy
  // The parser copies a text without room for its padding into a buffer of its own,
  // which it keeps for the next parse.
  element root;
  // Of valid JSON the parser refuses only what normalized() rewrites, lone
  // surrogates and integers past the 64-bit range: a text it reads needs no rewrite
  // (an integer of 20 digits within the range reads as kUint64, which callers take
  // as the number it is). Minus zero can only be told apart in the text.
  if (!minusZeroAsDouble && parser.parse(text.data(), text.size()).get(root) == simdjson::SUCCESS)
    return fn(JsonView(&root));
  const std::optional<std::string> rewritten = normalized(text, minusZeroAsDouble);
  if (!rewritten && !minusZeroAsDouble) return false;  // refused as it stands
  const simdjson::error_code error = rewritten ? parser.parse(*rewritten).get(root)
                                               : parser.parse(text.data(), text.size()).get(root);
  if (error != simdjson::SUCCESS) return false;
  return fn(JsonView(&root));
}

}  // namespace

JsonView::Kind JsonView::kind() const {
  switch (el(el_).type()) {
    case element_type::ARRAY: return Kind::kArray;
    case element_type::OBJECT: return Kind::kObject;
    case element_type::INT64: return Kind::kInt64;
    case element_type::UINT64: return Kind::kUint64;
    case element_type::DOUBLE: return Kind::kDouble;
    case element_type::STRING: return Kind::kString;
    case element_type::BOOL: return Kind::kBool;
    case element_type::NULL_VALUE: return Kind::kNull;
  }
  return Kind::kNull;
}

bool JsonView::boolean() const {
  bool v = false;
  return el(el_).get_bool().get(v) == simdjson::SUCCESS && v;
}

int64_t JsonView::int64() const {
  int64_t v = 0;
  if (el(el_).get_int64().get(v) != simdjson::SUCCESS) return 0;
  return v;
}

double JsonView::number() const {
  double v = 0;
  if (el(el_).get_double().get(v) != simdjson::SUCCESS) return 0;
  return v;
}

std::string_view JsonView::string() const {
  std::string_view v;
  if (el(el_).get_string().get(v) != simdjson::SUCCESS) return {};
  return v;
}

bool JsonView::forEachElement(FunctionRef<bool(const JsonView&)> fn) const {
  simdjson::dom::array arr;
  if (el(el_).get_array().get(arr) != simdjson::SUCCESS) return false;
  for (element child : arr) {
    if (!fn(JsonView(&child))) return false;
  }
  return true;
}

bool JsonView::forEachMember(FunctionRef<bool(std::string_view, const JsonView&)> fn) const {
  simdjson::dom::object obj;
  if (el(el_).get_object().get(obj) != simdjson::SUCCESS) return false;
  for (simdjson::dom::key_value_pair member : obj) {
    element value = member.value;
    if (!fn(member.key, JsonView(&value))) return false;
  }
  return true;
}

bool JsonView::forEachMemberByKey(FunctionRef<bool(std::string_view, const JsonView&)> fn) const {
  simdjson::dom::object obj;
  if (el(el_).get_object().get(obj) != simdjson::SUCCESS) return false;
  std::vector<simdjson::dom::key_value_pair> members;
  members.reserve(obj.size());
  for (simdjson::dom::key_value_pair member : obj) members.push_back(member);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.key < b.key; });
  for (size_t i = 0; i < members.size(); ++i) {
    // Equal keys stay in their order: the last of a run wins.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (!fn(members[i].key, JsonView(&members[i].value))) return false;
  }
  return true;
}

bool withParsedJson(std::string_view text, FunctionRef<bool(const JsonView&)> fn,
                    bool minusZeroAsDouble) {
  try {
    // A callback could parse again on the same thread; only the outer call may use
    // the shared parser then.
    thread_local simdjson::dom::parser shared;
    thread_local bool sharedBusy = false;
    if (text.size() > kReusedParserLimit || sharedBusy) {
      simdjson::dom::parser own;
      return parseAndCall(own, text, fn, minusZeroAsDouble);
    }
    sharedBusy = true;
    struct Release {
      ~Release() { sharedBusy = false; }
    } release;
    return parseAndCall(shared, text, fn, minusZeroAsDouble);
  } catch (...) {
    return false;
  }
}

}  // namespace models::detail
