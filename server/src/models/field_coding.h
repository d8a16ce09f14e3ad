// The coding rules of each member kind, and the table walkers built on them
// (included by fields.h; do not include directly).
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
// a null list element is an empty element. Text values (forms, XML) convert by the
// member's kind; a list of texts takes every value of its key, and lists of
// embedded records cannot be given as text (their keys are ignored).
#pragma once

#include <bson/bson.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/ascii.h"
#include "json/writer.h"
#include "models/json_view.h"
#include "models/strings.h"
#include "models/types.h"

namespace models::detail {

// --- the record walkers, used by lists of embedded records and by codec.h ---------

template <class R>
void appendFields(bson_t* doc, const R& rec) {
  for (const Field<R>& f : R::fields()) {
    if (f.storeKey != nullptr) f.ops->appendStored(doc, rec, f);
  }
}

template <class R>
bool decodeFields(bson_iter_t* it, R& rec) {
  while (bson_iter_next(it)) {
    const std::string_view key(bson_iter_key(it), bson_iter_key_len(it));
    for (const Field<R>& f : R::fields()) {
      if (f.storeKey == nullptr || key != f.storeKey) continue;
      if (!f.ops->decode(it, rec, f)) return false;
      break;
    }
  }
  return it->err_off == 0;  // a corrupt document ends the walk early
}

// The fields of mask as members of the object the writer is in.
template <class R>
void writeMembers(json::Writer& w, const R& rec, FieldMask mask = kAllFields) {
  const auto& t = R::fields();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].jsonKey == nullptr || (mask & (FieldMask{1} << i)) == 0) continue;
    t[i].ops->writeMember(w, rec, t[i]);
  }
}

template <class R>
void writeFields(json::Writer& w, const R& rec, FieldMask mask = kAllFields) {
  w.beginObject();
  writeMembers(w, rec, mask);
  w.endObject();
}

// The position of the field that a body key binds when mask lets it: the first
// whose JSON key matches without regard to letter case. None (the table's size) for
// a key the record does not know or a field outside mask.
template <class R>
size_t boundField(std::string_view key, FieldMask mask) {
  const auto& t = R::fields();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].jsonKey == nullptr || !base::equalsIgnoreCase(key, t[i].jsonKey)) continue;
    return (mask & (FieldMask{1} << i)) != 0 ? i : t.size();
  }
  return t.size();
}

// Binds a JSON object into the fields of mask. Keys are matched without regard to
// letter case; keys of other fields are ignored like unknown keys. arrivals, when
// given, receives per field how its key arrived (the last repeated key wins).
template <class R>
bool bindObject(const JsonView& obj, R& rec, FieldMask mask = kAllFields,
                Arrival* arrivals = nullptr) {
  if (obj.kind() != JsonView::Kind::kObject) return false;
  const auto& t = R::fields();
  return obj.forEachMember([&](std::string_view key, const JsonView& value) {
    const size_t i = boundField<R>(key, mask);
    if (i == t.size()) return true;
    if (arrivals != nullptr) arrivals[i] = value.isNull() ? Arrival::kNull : Arrival::kPresent;
    return t[i].ops->bindJson(value, rec, t[i]);
  });
}

// --- coders per member type ------------------------------------------------------

inline void appendInt(bson_t* doc, const char* key, int64_t v, bool always64) {
  if (!always64 && v >= INT32_MIN && v <= INT32_MAX) {
    bson_append_int32(doc, key, -1, static_cast<int32_t>(v));
  } else {
    bson_append_int64(doc, key, -1, v);
  }
}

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

// Each coder has:
//   storeOmits(v)  whether a kOmitStoreEmpty mark leaves v out of the store
//   jsonOmits(v)   whether a kOmitJsonEmpty mark leaves v out of JSON
//   empty(v)       empty text, false, zero, an absent value, an unset or empty list
//   append, decode (non-null values), write, bindJson (non-null values), bindText
template <class T>
struct Coder {
  static_assert(!sizeof(T), "no coding for this member type");
};

template <>
struct Coder<ObjectId> {
  static bool storeOmits(const ObjectId& v) { return v.isZero(); }
  static bool jsonOmits(const ObjectId&) { return false; }
  static bool empty(const ObjectId& v) { return v.isZero(); }
  static void append(bson_t* doc, const char* key, const ObjectId& v, unsigned) {
    bson_oid_t oid;
    std::memcpy(oid.bytes, v.bytes.data(), sizeof oid.bytes);
    bson_append_oid(doc, key, -1, &oid);
  }
  static bool decode(const bson_iter_t* it, ObjectId& out) {
    if (bson_iter_type(it) != BSON_TYPE_OID) return false;
    std::memcpy(out.bytes.data(), bson_iter_oid(it)->bytes, out.bytes.size());
    return true;
  }
  static void write(json::Writer& w, const ObjectId& v) { w.string(v.hex()); }
  static bool bindText(std::string_view text, ObjectId& out, bool&) {
    if (text.empty()) {
      out = ObjectId{};
      return true;
    }
    auto id = ObjectId::parse(text);
    if (!id) return false;
    out = *id;
    return true;
  }
  static bool bindJson(const JsonView& v, ObjectId& out) {
    bool unused = false;
    return v.kind() == JsonView::Kind::kString && bindText(v.string(), out, unused);
  }
};

template <>
struct Coder<std::string> {
  static bool storeOmits(const std::string& v) { return v.empty(); }
  static bool jsonOmits(const std::string& v) { return v.empty(); }
  static bool empty(const std::string& v) { return v.empty(); }
  static void append(bson_t* doc, const char* key, const std::string& v, unsigned) {
    bson_append_utf8(doc, key, -1, v.data(), static_cast<int>(v.size()));
  }
  static bool decode(const bson_iter_t* it, std::string& out) {
    if (bson_iter_type(it) != BSON_TYPE_UTF8) return false;
    uint32_t len = 0;
    const char* s = bson_iter_utf8(it, &len);
    out.assign(s, len);
    return true;
  }
  static void write(json::Writer& w, const std::string& v) { w.string(v); }
  static bool bindJson(const JsonView& v, std::string& out) {
    if (v.kind() != JsonView::Kind::kString) return false;
    out.assign(v.string());
    return true;
  }
  static bool bindText(std::string_view text, std::string& out, bool&) {
    out.assign(text);
    return true;
  }
};

template <>
struct Coder<bool> {
  static bool storeOmits(bool v) { return !v; }
  static bool jsonOmits(bool v) { return !v; }
  static bool empty(bool v) { return !v; }
  static void append(bson_t* doc, const char* key, bool v, unsigned) {
    bson_append_bool(doc, key, -1, v);
  }
  static bool decode(const bson_iter_t* it, bool& out) {
    if (bson_iter_type(it) != BSON_TYPE_BOOL) return false;
    out = bson_iter_bool(it);
    return true;
  }
  static void write(json::Writer& w, bool v) { w.boolean(v); }
  static bool bindJson(const JsonView& v, bool& out) {
    if (v.kind() != JsonView::Kind::kBool) return false;
    out = v.boolean();
    return true;
  }
  static bool bindText(std::string_view text, bool& out, bool&) {
    auto v = parseBool(text);
    if (!v) return false;
    out = *v;
    return true;
  }
};

template <>
struct Coder<int64_t> {
  static bool storeOmits(int64_t) { return false; }
  static bool jsonOmits(int64_t) { return false; }
  static bool empty(int64_t v) { return v == 0; }
  static void append(bson_t* doc, const char* key, int64_t v, unsigned flags) {
    appendInt(doc, key, v, (flags & kInt64Always) != 0);
  }
  static bool decode(const bson_iter_t* it, int64_t& out) { return decodeInt(it, out); }
  static void write(json::Writer& w, int64_t v) { w.integer(v); }
  static bool bindJson(const JsonView& v, int64_t& out) {
    if (v.kind() != JsonView::Kind::kInt64) return false;
    out = v.int64();
    return true;
  }
  static bool bindText(std::string_view text, int64_t& out, bool&) {
    auto v = parseInt64(text);
    if (!v) return false;
    out = *v;
    return true;
  }
};

template <>
struct Coder<Time> {
  static bool storeOmits(const Time&) { return false; }
  static bool jsonOmits(const Time&) { return false; }
  static bool empty(const Time& v) { return v.isUnset(); }
  static void append(bson_t* doc, const char* key, const Time& v, unsigned) {
    bson_append_date_time(doc, key, -1, v.millis());
  }
  static bool decode(const bson_iter_t* it, Time& out) {
    if (bson_iter_type(it) != BSON_TYPE_DATE_TIME) return false;
    out = Time::fromMillis(bson_iter_date_time(it));
    return true;
  }
  static void write(json::Writer& w, const Time& v) { w.string(v.rfc3339()); }
  static bool bindText(std::string_view text, Time& out, bool&) {
    auto t = Time::parseRfc3339(text);
    if (!t) return false;
    out = *t;
    return true;
  }
  static bool bindJson(const JsonView& v, Time& out) {
    bool unused = false;
    return v.kind() == JsonView::Kind::kString && bindText(v.string(), out, unused);
  }
};

// Present or absent values.
template <class T>
struct Coder<std::optional<T>> {
  static bool storeOmits(const std::optional<T>& v) { return !v; }
  static bool jsonOmits(const std::optional<T>& v) { return !v; }
  static bool empty(const std::optional<T>& v) { return !v; }
  static void append(bson_t* doc, const char* key, const std::optional<T>& v, unsigned flags) {
    if (v) {
      Coder<T>::append(doc, key, *v, flags);
    } else {
      bson_append_null(doc, key, -1);
    }
  }
  static bool decode(const bson_iter_t* it, std::optional<T>& out) {
    T v{};
    if (!Coder<T>::decode(it, v)) return false;
    out = std::move(v);
    return true;
  }
  static void write(json::Writer& w, const std::optional<T>& v) {
    if (v) {
      Coder<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static bool bindJson(const JsonView& v, std::optional<T>& out) {
    T inner{};
    if (!Coder<T>::bindJson(v, inner)) return false;
    out = std::move(inner);
    return true;
  }
  static bool bindText(std::string_view text, std::optional<T>& out, bool& started) {
    T inner{};
    if (!Coder<T>::bindText(text, inner, started)) return false;
    out = std::move(inner);
    return true;
  }
};

// Lists of texts or of embedded records; nullopt is the unset list.
template <class E>
struct Coder<std::optional<std::vector<E>>> {
  using List = std::optional<std::vector<E>>;
  static constexpr bool kTexts = std::is_same_v<E, std::string>;

  static bool storeOmits(const List& v) { return !v; }
  static bool jsonOmits(const List& v) { return !v; }
  static bool empty(const List& v) { return !v || v->empty(); }
  static void append(bson_t* doc, const char* key, const List& v, unsigned) {
    if (!v) {
      bson_append_null(doc, key, -1);
      return;
    }
    bson_t arr;
    bson_append_array_begin(doc, key, -1, &arr);
    uint32_t index = 0;
    for (const E& e : *v) {
      char buf[16];
      const char* indexKey = nullptr;
      bson_uint32_to_string(index++, &indexKey, buf, sizeof buf);
      if constexpr (kTexts) {
        bson_append_utf8(&arr, indexKey, -1, e.data(), static_cast<int>(e.size()));
      } else {
        bson_t child;
        bson_append_document_begin(&arr, indexKey, -1, &child);
        appendFields(&child, e);
        bson_append_document_end(&arr, &child);
      }
    }
    bson_append_array_end(doc, &arr);
  }
  static bool decode(const bson_iter_t* it, List& out) {
    bson_iter_t child;
    if (bson_iter_type(it) != BSON_TYPE_ARRAY || !bson_iter_recurse(it, &child)) return false;
    std::vector<E> list;
    while (bson_iter_next(&child)) {
      E e{};
      if constexpr (kTexts) {
        if (!Coder<std::string>::decode(&child, e)) return false;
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
  }
  static void write(json::Writer& w, const List& v) {
    if (!v) {
      w.null();
      return;
    }
    w.beginArray();
    for (const E& e : *v) {
      if constexpr (kTexts) {
        w.string(e);
      } else {
        writeFields(w, e);
      }
    }
    w.endArray();
  }
  static bool bindJson(const JsonView& v, List& out) {
    if (v.kind() != JsonView::Kind::kArray) return false;
    std::vector<E> list;
    const bool ok = v.forEachElement([&](const JsonView& el) {
      E e{};
      if (!el.isNull()) {
        if constexpr (kTexts) {
          if (!Coder<std::string>::bindJson(el, e)) return false;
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
  }
  static bool bindText(std::string_view text, List& out, bool& started) {
    if constexpr (kTexts) {
      if (!started) {
        out.emplace();
        started = true;
      }
      out->emplace_back(text);
    }
    return true;
  }
};

// --- the operations of one table entry ---------------------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsList : std::false_type {};
template <class E>
struct IsList<std::optional<std::vector<E>>> : std::true_type {};

template <class R, class M>
struct Ops {
  using C = Coder<M>;

  static void appendStored(bson_t* doc, const R& rec, const Field<R>& f) {
    const M& v = f.template in<M>(rec);
    if ((f.flags & kOmitStoreEmpty) != 0 && C::storeOmits(v)) return;
    C::append(doc, f.storeKey, v, f.flags);
  }
  static void appendValue(bson_t* doc, const R& rec, const Field<R>& f) {
    C::append(doc, f.storeKey, f.template in<M>(rec), f.flags);
  }
  static bool decode(const bson_iter_t* it, R& rec, const Field<R>& f) {
    M& out = f.template in<M>(rec);
    const bson_type_t type = bson_iter_type(it);
    if (type == BSON_TYPE_NULL || type == BSON_TYPE_UNDEFINED) {
      out = M{};
      return true;
    }
    return C::decode(it, out);
  }
  static void writeMember(json::Writer& w, const R& rec, const Field<R>& f) {
    const M& v = f.template in<M>(rec);
    if ((f.flags & kOmitJsonEmpty) != 0 && C::jsonOmits(v)) return;
    // An absent optional value is never written; an unset list is written as null.
    if constexpr (IsOptional<M>::value && !IsList<M>::value) {
      if (!v) return;
    }
    w.key(f.jsonKey);
    C::write(w, v);
  }
  static void writeValue(json::Writer& w, const R& rec, const Field<R>& f) {
    C::write(w, f.template in<M>(rec));
  }
  static bool bindJson(const JsonView& v, R& rec, const Field<R>& f) {
    M& out = f.template in<M>(rec);
    if (v.isNull()) {
      // An optional value or list becomes absent; a plain value keeps what it had.
      if constexpr (IsOptional<M>::value) out.reset();
      return true;
    }
    return C::bindJson(v, out);
  }
  static bool bindText(std::string_view text, R& rec, const Field<R>& f, bool& started) {
    return C::bindText(text, f.template in<M>(rec), started);
  }
  static bool isEmpty(const R& rec, const Field<R>& f) { return C::empty(f.template in<M>(rec)); }

  static constexpr FieldOps<R> table{&appendStored, &appendValue, &decode,   &writeMember,
                                     &writeValue,   &bindJson,    &bindText, &isEmpty};
};

}  // namespace models::detail
