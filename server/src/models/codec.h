// Coding of records by their field tables (see fields.h).
//
//   toBson(rec)         a new bson_t* (caller owns it) with the record's stored keys
//   fromBson(doc, rec)  fills rec; missing keys keep their empty values, unknown keys
//                       are ignored; false when a known key has a value of the wrong type
//   writeJson(w, rec)   the record as a JSON object in field order
//   toJson(rec)         the same, as text; toJsonArray(list) an array ([] when empty)
//   bindJson(body, rec) reads a JSON object into the fields by JSON key, keys matched
//                       without regard to letter case, the last repeated key winning,
//                       unknown keys ignored; false (rec unspecified) on malformed JSON,
//                       a body that is not an object, or a value of the wrong type
//   bindValues(kv, rec) the same for text values (form fields, multipart fields, XML
//                       elements): each value is converted to its field's kind; list
//                       fields take every value of their key
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.h"
#include "models/fields.h"
#include "models/types.h"

namespace models {

template <class R>
bson_t* toBson(const R& rec);

template <class R>
bool fromBson(const bson_t* doc, R& rec);

template <class R>
void writeJson(json::Writer& w, const R& rec);

template <class R>
std::string toJson(const R& rec) {
  json::Writer w;
  writeJson(w, rec);
  return w.take();
}

template <class R>
std::string toJsonArray(const std::vector<R>& list) {
  json::Writer w;
  w.beginArray();
  for (const auto& r : list) writeJson(w, r);
  w.endArray();
  return w.take();
}

template <class R>
bool bindJson(std::string_view body, R& rec);

using KeyValues = std::vector<std::pair<std::string, std::string>>;

template <class R>
bool bindValues(const KeyValues& kv, R& rec);

}  // namespace models

#include "models/codec_impl.h"
