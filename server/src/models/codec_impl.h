// The record codec's templates (declared in codec.h; do not include directly).
//
// Every coder walks the record's field table and visits each member by its type,
// so the rules per kind live in one place:
//
//   kind            store (BSON)                        JSON answer
//   ObjectId        oid; zero left out w/ OmitStore     24-hex text, always written
//   text            utf8; "" left out w/ OmitStore      string; "" left out w/ OmitJson
//   bool            bool; false left out w/ OmitStore   bool; false left out w/ OmitJson
//   int64           int32 when it fits, else int64      integer
//                   (int64 always w/ Int64Always)
//   Time            date-time in milliseconds           RFC 3339 text
//   optional<T>     left out when absent, else as T     left out when absent, else as T
//   list            null when unset, else an array      null when unset, else an array
//                   (an unset list with an Omit mark is left out, like an absent value)
//
// Reading a store document accepts int32, int64 and integral doubles for integers,
// and BSON null (or undefined) for any field as its empty value. Binding a JSON body
// leaves a plain field unchanged on null and makes an optional value or list absent;
// a null list element is an empty element.
#pragma once

#include <bson/bson.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/writer.h"
#include "models/fields.h"
#include "models/json_view.h"
#include "models/records.h"  // Subtask, coded inside Card
#include "models/strings.h"
#include "models/types.h"

namespace models {

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// A list member: optional<vector<E>>, whose nullopt is the unset list.
template <class T>
struct IsList : std::false_type {};
template <class E>
struct IsList<std::optional<std::vector<E>>> : std::true_type {};

template <class R>
constexpr size_t fieldCount() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(R::fields())>>;
}

// Calls fn with a reference to the member the field names.
template <class R, class F>
decltype(auto) visitField(const Field<R>& f, R& rec, F&& fn) {
  return std::visit([&](auto m) -> decltype(auto) { return fn(rec.*m); }, f.member);
}
template <class R, class F>
decltype(auto) visitField(const Field<R>& f, const R& rec, F&& fn) {
  return std::visit([&](auto m) -> decltype(auto) { return fn(rec.*m); }, f.member);
}

// --- BSON encoding ----------------------------------------------------------------

template <class R>
void appendFields(bson_t* doc, const R& rec);

inline void appendInt(bson_t* doc, const char* key, int64_t v, bool always64) {
  if (!always64 && v >= INT32_MIN && v <= INT32_MAX) {
    bson_append_int32(doc, key, -1, static_cast<int32_t>(v));
  } else {
    bson_append_int64(doc, key, -1, v);
  }
}

template <class T>
void appendValue(bson_t* doc, const char* key, const T& v, unsigned flags) {
  const bool omitEmpty = (flags & kOmitStoreEmpty) != 0;
  if constexpr (std::is_same_v<T, ObjectId>) {
    if (omitEmpty && v.isZero()) return;
    bson_oid_t oid;
    std::memcpy(oid.bytes, v.bytes.data(), sizeof oid.bytes);
    bson_append_oid(doc, key, -1, &oid);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (omitEmpty && v.empty()) return;
    bson_append_utf8(doc, key, -1, v.data(), static_cast<int>(v.size()));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (omitEmpty && !v) return;
    bson_append_bool(doc, key, -1, v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    appendInt(doc, key, v, (flags & kInt64Always) != 0);
  } else if constexpr (std::is_same_v<T, Time>) {
    bson_append_date_time(doc, key, -1, v.millis());
  } else if constexpr (IsList<T>::value) {
    using E = typename T::value_type::value_type;
    if (!v) {
      if (!omitEmpty) bson_append_null(doc, key, -1);
      return;
    }
    bson_t arr;
    bson_append_array_begin(doc, key, -1, &arr);
    uint32_t index = 0;
    for (const E& e : *v) {
      char buf[16];
      const char* indexKey = nullptr;
      bson_uint32_to_string(index++, &indexKey, buf, sizeof buf);
      if constexpr (std::is_same_v<E, std::string>) {
        bson_append_utf8(&arr, indexKey, -1, e.data(), static_cast<int>(e.size()));
      } else {
        bson_t child;
        bson_append_document_begin(&arr, indexKey, -1, &child);
        appendFields(&child, e);
        bson_append_document_end(&arr, &child);
      }
    }
    bson_append_array_end(doc, &arr);
  } else if constexpr (IsOptional<T>::value) {
    if (v) appendValue(doc, key, *v, flags & ~kOmitStoreEmpty);
  } else {
    static_assert(!sizeof(T), "no store coding for this member type");
  }
}

template <class R>
void appendFields(bson_t* doc, const R& rec) {
  for (const Field<R>& f : R::fields()) {
    if (f.storeKey == nullptr) continue;
    visitField(f, rec, [&](const auto& v) { appendValue(doc, f.storeKey, v, f.flags); });
  }
}

// --- BSON decoding ----------------------------------------------------------------

template <class R>
bool decodeFields(bson_iter_t* it, R& rec);

// An integer from int32, int64 or a double without a fraction that fits in int64.
inline bool decodeInt(const bson_iter_t* it, int64_t& out) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_INT32: out = bson_iter_int32(it); return true;
    case BSON_TYPE_INT64: out = bson_iter_int64(it); return true;
    case BSON_TYPE_DOUBLE: {
      const double d = bson_iter_double(it);
      // 2^63 is exactly representable; the range check keeps the cast defined.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d)
        return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    default: return false;
  }
}

template <class T>
bool decodeValue(bson_iter_t* it, T& out) {
  const bson_type_t type = bson_iter_type(it);
  if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) {
    out = T{};
    return true;
  }
  if constexpr (std::is_same_v<T, ObjectId>) {
    if (type != BSON_TYPE_OID) return false;
    std::memcpy(out.bytes.data(), bson_iter_oid(it)->bytes, out.bytes.size());
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (type != BSON_TYPE_UTF8) return false;
    uint32_t len = 0;
    const char* s = bson_iter_utf8(it, &len);
    out.assign(s, len);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (type != BSON_TYPE_BOOL) return false;
    out = bson_iter_bool(it);
    return true;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return decodeInt(it, out);
  } else if constexpr (std::is_same_v<T, Time>) {
    if (type != BSON_TYPE_DATE_TIME) return false;
    out = Time::fromMillis(bson_iter_date_time(it));
    return true;
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    bson_iter_t child;
    if (type != BSON_TYPE_ARRAY || !bson_iter_recurse(it, &child)) return false;
    T list;
    while (bson_iter_next(&child)) {
      E e{};
      if constexpr (std::is_same_v<E, std::string>) {
        if (!BSON_ITER_HOLDS_UTF8(&child)) return false;
        uint32_t len = 0;
        const char* s = bson_iter_utf8(&child, &len);
        e.assign(s, len);
      } else {
        bson_iter_t sub;
        if (!BSON_ITER_HOLDS_DOCUMENT(&child) || !bson_iter_recurse(&child, &sub)) return false;
        if (!decodeFields(&sub, e)) return false;
      }
      list.push_back(std::move(e));
    }
    if (child.err_off != 0) return false;  // corrupt array
    out = std::move(list);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    if (!decodeValue(it, v)) return false;
    out = std::move(v);
    return true;
  } else {
    static_assert(!sizeof(T), "no store coding for this member type");
  }
}

template <class R>
bool decodeFields(bson_iter_t* it, R& rec) {
  while (bson_iter_next(it)) {
    const std::string_view key(bson_iter_key(it), bson_iter_key_len(it));
    for (const Field<R>& f : R::fields()) {
      if (f.storeKey == nullptr || key != f.storeKey) continue;
      if (!visitField(f, rec, [&](auto& v) { return decodeValue(it, v); })) return false;
      break;
    }
  }
  return it->err_off == 0;  // a corrupt document ends the walk early
}

// --- JSON encoding ----------------------------------------------------------------

template <class T>
void writeValue(json::Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, ObjectId>) {
    w.string(v.hex());
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.integer(v);
  } else if constexpr (std::is_same_v<T, Time>) {
    w.string(v.rfc3339());
  } else {
    static_assert(!sizeof(T), "no JSON coding for this member type");
  }
}

template <class R>
void writeFields(json::Writer& w, const R& rec);

template <class T>
void writeMember(json::Writer& w, const char* key, const T& v, unsigned flags) {
  const bool omitEmpty = (flags & kOmitJsonEmpty) != 0;
  if constexpr (std::is_same_v<T, std::string>) {
    if (omitEmpty && v.empty()) return;
    w.key(key);
    writeValue(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (omitEmpty && !v) return;
    w.key(key);
    writeValue(w, v);
  } else if constexpr (IsList<T>::value) {
    using E = typename T::value_type::value_type;
    if (!v) {
      if (!omitEmpty) w.key(key).null();
      return;
    }
    w.key(key).beginArray();
    for (const E& e : *v) {
      if constexpr (std::is_same_v<E, std::string>) {
        w.string(e);
      } else {
        writeFields(w, e);
      }
    }
    w.endArray();
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return;
    w.key(key);
    writeValue(w, *v);
  } else {
    // ObjectId (always written), integers and times.
    w.key(key);
    writeValue(w, v);
  }
}

template <class R>
void writeFields(json::Writer& w, const R& rec) {
  w.beginObject();
  for (const Field<R>& f : R::fields()) {
    if (f.jsonKey == nullptr) continue;
    visitField(f, rec, [&](const auto& v) { writeMember(w, f.jsonKey, v, f.flags); });
  }
  w.endObject();
}

// --- JSON body binding --------------------------------------------------------------

template <class R>
bool bindObject(const JsonView& obj, R& rec);

template <class T>
bool bindJsonValue(const JsonView& v, T& out) {
  using Kind = JsonView::Kind;
  if constexpr (IsOptional<T>::value) {
    if (v.isNull()) {
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!bindJsonValue(v, inner)) return false;
    out = std::move(inner);
    return true;
  } else {
    if (v.isNull()) return true;  // a plain value keeps what it had
    if constexpr (std::is_same_v<T, std::string>) {
      if (v.kind() != Kind::kString) return false;
      out.assign(v.string());
      return true;
    } else if constexpr (std::is_same_v<T, int64_t>) {
      if (v.kind() != Kind::kInt64) return false;
      out = v.int64();
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.kind() != Kind::kBool) return false;
      out = v.boolean();
      return true;
    } else if constexpr (std::is_same_v<T, ObjectId>) {
      if (v.kind() != Kind::kString) return false;
      const std::string_view text = v.string();
      if (text.empty()) {
        out = ObjectId{};
        return true;
      }
      auto id = ObjectId::parse(text);
      if (!id) return false;
      out = *id;
      return true;
    } else if constexpr (std::is_same_v<T, Time>) {
      if (v.kind() != Kind::kString) return false;
      auto t = Time::parseRfc3339(v.string());
      if (!t) return false;
      out = *t;
      return true;
    } else if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      if (v.kind() != Kind::kArray) return false;
      T list;
      const bool ok = v.forEachElement([&](const JsonView& el) {
        E e{};
        if (!el.isNull()) {
          if constexpr (std::is_same_v<E, std::string>) {
            if (el.kind() != Kind::kString) return false;
            e.assign(el.string());
          } else {
            if (!bindObject(el, e)) return false;
          }
        }
        list.push_back(std::move(e));
        return true;
      });
      if (!ok) return false;
      out = std::move(list);
      return true;
    } else {
      static_assert(!sizeof(T), "no JSON binding for this member type");
    }
  }
}

template <class R>
bool bindObject(const JsonView& obj, R& rec) {
  if (obj.kind() != JsonView::Kind::kObject) return false;
  return obj.forEachMember([&](std::string_view key, const JsonView& value) {
    for (const Field<R>& f : R::fields()) {
      if (f.jsonKey == nullptr || !equalsIgnoreCase(key, f.jsonKey)) continue;
      return visitField(f, rec, [&](auto& member) { return bindJsonValue(value, member); });
    }
    return true;  // a key the record does not know
  });
}

// --- text value binding -------------------------------------------------------------

// Converts one text value into a member. started tells a list member whether an
// earlier value of this bind already began it.
template <class T>
bool bindTextValue(std::string_view text, T& out, bool& started) {
  if constexpr (std::is_same_v<T, std::string>) {
    out.assign(text);
    return true;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    auto v = parseInt64(text);
    if (!v) return false;
    out = *v;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = parseBool(text);
    if (!v) return false;
    out = *v;
    return true;
  } else if constexpr (std::is_same_v<T, ObjectId>) {
    if (text.empty()) {
      out = ObjectId{};
      return true;
    }
    auto id = ObjectId::parse(text);
    if (!id) return false;
    out = *id;
    return true;
  } else if constexpr (std::is_same_v<T, Time>) {
    auto t = Time::parseRfc3339(text);
    if (!t) return false;
    out = *t;
    return true;
  } else if constexpr (IsList<T>::value) {
    using E = typename T::value_type::value_type;
    if constexpr (std::is_same_v<E, std::string>) {
      if (!started) {
        out.emplace();
        started = true;
      }
      out->emplace_back(text);
    }
    // Lists of embedded records cannot be given as text; such keys are ignored.
    return true;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (!bindTextValue(text, inner, started)) return false;
    out = std::move(inner);
    return true;
  } else {
    static_assert(!sizeof(T), "no text binding for this member type");
  }
}

}  // namespace detail

template <class R>
bson_t* toBson(const R& rec) {
  bson_t* doc = bson_new();
  detail::appendFields(doc, rec);
  return doc;
}

template <class R>
bool fromBson(const bson_t* doc, R& rec) {
  rec = R{};
  bson_iter_t it;
  if (doc == nullptr || !bson_iter_init(&it, doc)) return false;
  return detail::decodeFields(&it, rec);
}

template <class R>
void writeJson(json::Writer& w, const R& rec) {
  detail::writeFields(w, rec);
}

template <class R>
bool bindJson(std::string_view body, R& rec) {
  return detail::withParsedJson(
      body, [&](const detail::JsonView& root) { return detail::bindObject(root, rec); });
}

template <class R>
bool bindValues(const KeyValues& kv, R& rec) {
  const auto& fields = R::fields();
  bool started[detail::fieldCount<R>()] = {};
  for (const auto& [key, value] : kv) {
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field<R>& f = fields[i];
      if (f.jsonKey == nullptr || !equalsIgnoreCase(key, f.jsonKey)) continue;
      const bool ok = detail::visitField(
          f, rec, [&](auto& member) { return detail::bindTextValue(value, member, started[i]); });
      if (!ok) return false;
      break;
    }
  }
  return true;
}

}  // namespace models
