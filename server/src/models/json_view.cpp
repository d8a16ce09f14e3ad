#include "models/json_view.h"

#include <simdjson.h>

#include <algorithm>
#include <vector>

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

bool parseAndCall(simdjson::dom::parser& parser, std::string_view text,
                  FunctionRef<bool(const JsonView&)> fn) {
  simdjson::padded_string padded(text);
  element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) return false;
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

bool withParsedJson(std::string_view text, FunctionRef<bool(const JsonView&)> fn) {
  try {
    // A callback could parse again on the same thread; only the outer call may use
    // the shared parser then.
    thread_local simdjson::dom::parser shared;
    thread_local bool sharedBusy = false;
    if (text.size() > kReusedParserLimit || sharedBusy) {
      simdjson::dom::parser own;
      return parseAndCall(own, text, fn);
    }
    sharedBusy = true;
    struct Release {
      ~Release() { sharedBusy = false; }
    } release;
    return parseAndCall(shared, text, fn);
  } catch (...) {
    return false;
  }
}

}  // namespace models::detail
