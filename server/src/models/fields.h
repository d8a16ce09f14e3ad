// Field tables: one table per record drives its BSON encoding, BSON decoding,
// JSON encoding, the binding of request bodies, answer views and update patches.
//
// A table lists the record's fields in order. Each entry names the member, the
// store key (nullptr for request-body structs that are never stored), the JSON key
// (nullptr when the field is never written to JSON) and its omission marks:
//
//   static const auto& fields() {
//     static const std::array t{
//         field(&Team::ID, "_id", "id", kOmitStoreEmpty),
//         field(&Team::Name, "name", "name"),
//     };
//     return t;
//   }
//
// Kinds follow from the member's type (the coding rules are in field_coding.h):
//   ObjectId, std::string, bool, int64_t, Time          plain values
//   std::optional<ObjectId | int64_t | Time>            present or absent
//   std::optional<std::vector<std::string>>             a list of texts
//   std::optional<std::vector<E>>, E any record with    a list of embedded records,
//     a field table of its own                          stored as sub-documents
// For lists, nullopt is the unset list (BSON/JSON null) and an empty vector is [].
//
// Each entry keeps the coder of its member's type next to the member, so the
// generic code never lists record types: a new embedded record only needs its table.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "json/writer.h"
#include "models/types.h"

namespace models {

enum FieldFlag : unsigned {
  kNone = 0,
  // Left out of the stored document when empty text, false, the zero ObjectId or an
  // absent optional value.
  kOmitStoreEmpty = 1u << 0,
  // Left out of JSON when empty text, false or an absent optional value. ObjectId
  // fields are always written to JSON, the zero id as 24 zeros.
  kOmitJsonEmpty = 1u << 1,
  // Integer always stored as a 64-bit BSON integer (otherwise 32-bit when it fits).
  kInt64Always = 1u << 2,
};

// How one key of a request body arrived: not given, given as JSON null, or given
// with a value. Text bodies (forms, XML) have no null.
enum class Arrival : uint8_t { kAbsent, kNull, kPresent };

// A set of a table's fields by their positions (tables have at most 64 fields).
using FieldMask = uint64_t;
inline constexpr FieldMask kAllFields = ~FieldMask{0};

namespace detail {
class JsonView;
}

template <class R>
struct Field;

namespace detail {

// The operations of one field, made once per record and member type.
template <class R>
struct FieldOps {
  // Stored form, with the omission marks (records).
  void (*appendStored)(bson_t* doc, const R& rec, const Field<R>& f);
  // Stored form of the value whatever the marks ($set of a patch).
  void (*appendValue)(bson_t* doc, const R& rec, const Field<R>& f);
  bool (*decode)(const bson_iter_t* it, R& rec, const Field<R>& f);
  // Key and value, or nothing when the marks leave the field out.
  void (*writeMember)(json::Writer& w, const R& rec, const Field<R>& f);
  // The value alone, whatever the marks.
  void (*writeValue)(json::Writer& w, const R& rec, const Field<R>& f);
  bool (*bindJson)(const JsonView& v, R& rec, const Field<R>& f);
  // started tells a list whether an earlier value of this bind already began it.
  bool (*bindText)(std::string_view text, R& rec, const Field<R>& f, bool& started);
  // Empty text, false, the zero id, 0, an absent value or an unset or empty list.
  bool (*isEmpty)(const R& rec, const Field<R>& f);
};

// Ops<R, M>::table is the FieldOps of a member of type M in record R (field_coding.h).
template <class R, class M>
struct Ops;

// Data member pointers all have one size; the table keeps their bits.
struct Probe {
  int m;
};
inline constexpr size_t kMemberBits = sizeof(int Probe::*);

}  // namespace detail

template <class R>
struct Field {
  const detail::FieldOps<R>* ops;
  const char* storeKey;  // nullptr: not stored
  const char* jsonKey;   // nullptr: never written to JSON, never bound from a body
  unsigned flags;
  unsigned char bits[detail::kMemberBits];  // the member pointer, see member()

  template <class M>
  M R::*member() const {
    M R::*m;
    std::memcpy(&m, bits, sizeof m);
    return m;
  }
  // Whether this entry is the one of member m.
  template <class M>
  bool names(M R::*m) const {
    return ops == &detail::Ops<R, M>::table && member<M>() == m;
  }
  template <class M>
  M& in(R& rec) const {
    return rec.*member<M>();
  }
  template <class M>
  const M& in(const R& rec) const {
    return rec.*member<M>();
  }
};

template <class R, class M>
Field<R> field(M R::*member, const char* storeKey, const char* jsonKey, unsigned flags = kNone) {
  static_assert(sizeof member == detail::kMemberBits, "unexpected member pointer size");
  Field<R> f{&detail::Ops<R, M>::table, storeKey, jsonKey, flags, {}};
  std::memcpy(f.bits, &member, sizeof member);
  return f;
}

// A field of a request body: bound from its JSON key only.
template <class R, class M>
Field<R> bodyField(M R::*member, const char* jsonKey) {
  return field(member, nullptr, jsonKey, kNone);
}

template <class R>
constexpr size_t fieldCount() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(R::fields())>>;
}

// The position of member m in R's table. A member that the table lacks is a
// programming error: it ends the process at once instead of coding the wrong key.
template <class R, class M>
size_t fieldIndex(M R::*m) {
  const auto& t = R::fields();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].names(m)) return i;
  }
  std::abort();
}

// The store key of member m ("_id" for Team::ID).
template <class R, class M>
const char* storeKey(M R::*m) {
  return R::fields()[fieldIndex(m)].storeKey;
}

// The mask of the given members.
template <class R, class... M>
FieldMask maskOf(M R::*... members) {
  static_assert(fieldCount<R>() <= 64, "a field mask holds 64 fields");
  return ((FieldMask{1} << fieldIndex(members)) | ... | FieldMask{0});
}

}  // namespace models

#include "models/field_coding.h"
