// Coding of records by their field tables (see fields.h).
//
//   toBson(rec)         a new bson_t* (caller owns it) with the record's stored keys,
//                       and those a record derives from them (R::appendStored)
//   fromBson(doc, rec)  fills rec; missing keys keep their empty values, unknown keys
//                       are ignored; false when a known key has a value of the wrong type
//   writeJson(w, rec)   the record as a JSON object in field order
//   writeMembers(w, rec) its fields as members of an object the caller writes
//   toJson(rec)         the same, as text; toJsonArray(list) an array ([] when empty)
//   bindJson(body, rec) reads a JSON object into the fields by JSON key, keys matched
//                       without regard to letter case, the last repeated key winning,
//                       unknown keys ignored; false (rec unspecified) on malformed JSON,
//                       a body that is neither an object nor null (which binds
//                       nothing), or a value of the wrong type
//   bindValues(kv, rec) the same for text values (form fields, multipart fields, XML
//                       elements): each value is converted to its field's kind; list
//                       fields take every value of their key
//
// The binders take an optional mask of the fields they may fill (the keys of all
// other fields are ignored like unknown keys) and an array, one entry per field,
// that receives how each key arrived.
//
// Views show a record with a subset of its fields, in table order and with the
// table's keys and marks:
//   static const auto kPublic = view(&User::ID, &User::Name, &User::Email);
//   toJson(user, kPublic)
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.h"
#include "models/fields.h"
#include "models/json_view.h"
#include "models/types.h"

namespace models {

template <class R>
bson_t* toBson(const R& rec) {
  bson_t* doc = bson_new();
  detail::appendFields(doc, rec);
  // Keys a record keeps in the store beside its fields, derived from them.
  if constexpr (requires { R::appendStored(doc, rec); }) R::appendStored(doc, rec);
  return doc;
}

template <class R>
bool fromBson(const bson_t* doc, R& rec) {
  rec = R{};
  bson_iter_t it;
  if (doc == nullptr || !bson_iter_init(&it, doc)) return false;
  return detail::decodeFields(&it, rec);
}

// A subset of a record's fields for answers.
template <class R>
struct View {
  FieldMask mask = kAllFields;
};

template <class R, class... M>
View<R> view(M R::*... members) {
  return View<R>{maskOf(members...)};
}

template <class R>
void writeJson(json::Writer& w, const R& rec, View<R> v = {}) {
  detail::writeFields(w, rec, v.mask);
}

// The fields of the view as members of an object the caller has begun, for answers
// that show a record's fields in table order between keys of their own:
//   w.beginObject(); writeMembers(w, team, kHead); w.key("member_count")...; w.endObject();
template <class R>
void writeMembers(json::Writer& w, const R& rec, View<R> v = {}) {
  detail::writeMembers(w, rec, v.mask);
}

template <class R>
std::string toJson(const R& rec, View<R> v = {}) {
  json::Writer w;
  writeJson(w, rec, v);
  return w.take();
}

template <class R>
std::string toJsonArray(const std::vector<R>& list, View<R> v = {}) {
  json::Writer w;
  w.beginArray();
  for (const auto& r : list) writeJson(w, r, v);
  w.endArray();
  return w.take();
}

// The JSON text of one field's value, whatever its omission marks (an absent value
// or unset list is null), for answers built per request from a record's values.
template <class R, class M>
std::string jsonValue(const R& rec, M R::*member) {
  const Field<R>& f = R::fields()[fieldIndex(member)];
  json::Writer w;
  f.ops->writeValue(w, rec, f);
  return w.take();
}

template <class R>
bool bindJson(std::string_view body, R& rec, FieldMask mask = kAllFields,
              Arrival* arrivals = nullptr) {
  return detail::withParsedJson(body, [&](const detail::JsonView& root) {
    // The literal null reads as an object without keys: nothing is bound, and the
    // handler's own rules for absent keys apply.
    if (root.isNull()) return true;
    return detail::bindObject(root, rec, mask, arrivals);
  });
}

using KeyValues = std::vector<std::pair<std::string, std::string>>;

template <class R>
bool bindValues(const KeyValues& kv, R& rec, FieldMask mask = kAllFields,
                Arrival* arrivals = nullptr) {
  const auto& fields = R::fields();
  bool started[fieldCount<R>()] = {};
  for (const auto& [key, value] : kv) {
    const size_t i = detail::boundField<R>(key, mask);
    if (i == fields.size()) continue;
    if (arrivals != nullptr) arrivals[i] = Arrival::kPresent;
    if (!fields[i].ops->bindText(value, rec, fields[i], started[i])) return false;
  }
  return true;
}

}  // namespace models
