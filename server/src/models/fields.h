// Field tables: one table per record drives its BSON encoding, BSON decoding,
// JSON encoding and the binding of request bodies.
//
// A table lists the record's fields in order. Each entry names the member, the
// store key (nullptr for request-body structs that are never stored), the JSON key
// (nullptr when the field is never written to JSON) and its omission marks.
//
// Kinds follow from the member's type:
//   ObjectId, std::string, bool, int64_t, Time          plain values
//   std::optional<ObjectId | int64_t | Time>            present or absent
//   std::optional<std::vector<std::string | Subtask>>   lists: nullopt is the unset
//                                                       list (BSON/JSON null), an
//                                                       empty vector is []
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "models/types.h"

namespace models {

struct Subtask;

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

template <class R>
struct Field {
  using Member =
      std::variant<ObjectId R::*, std::string R::*, bool R::*, int64_t R::*, Time R::*,
                   std::optional<ObjectId> R::*, std::optional<int64_t> R::*,
                   std::optional<Time> R::*, std::optional<std::vector<std::string>> R::*,
                   std::optional<std::vector<Subtask>> R::*>;
  Member member;
  const char* storeKey;  // nullptr: not stored
  const char* jsonKey;   // nullptr: never written to JSON, never bound from a body
  unsigned flags = kNone;
};

// Shorthands for table entries.
template <class R, class M>
constexpr Field<R> field(M R::*member, const char* storeKey, const char* jsonKey,
                         unsigned flags = kNone) {
  return Field<R>{typename Field<R>::Member(member), storeKey, jsonKey, flags};
}

// A field of a request body: bound from its JSON key only.
template <class R, class M>
constexpr Field<R> bodyField(M R::*member, const char* jsonKey) {
  return Field<R>{typename Field<R>::Member(member), nullptr, jsonKey, kNone};
}

}  // namespace models
