// RAII BSON documents and a small builder for filters, updates and options.
//
//   Document filter = Document().add("user_id", id).add("revoked_at", Document().add("$exists",
//   false)); Document update = Document().add("$set", Document().add("read", true));
//
// Integers added with add(key, int64_t) are written as 32-bit BSON integers when
// they fit and as 64-bit ones otherwise, the same rule as the records use. Times are
// written as BSON date-times.
//
// A value that BSON cannot hold (a regex pattern with a NUL byte, a key with one)
// is not added and marks the document, and every document it is added to, invalid:
// store calls refuse an invalid document instead of sending it without that key.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/types.h"

namespace database {

class Array;

struct Regex {
  std::string pattern;
  std::string options;  // for example "i"
};

class Document {
 public:
  Document();
  // Takes ownership of a document made elsewhere (for example by the record codec).
  explicit Document(bson_t* owned);
  // A copy of the given bytes.
  static Document fromBson(const bson_t* doc);
  Document(const Document& other);
  // A moved-from document may only be assigned to or destroyed.
  Document(Document&& other) noexcept;
  Document& operator=(Document other) noexcept;
  ~Document();

  Document& add(std::string_view key, const models::ObjectId& v);
  Document& add(std::string_view key, std::string_view v);
  Document& add(std::string_view key, const char* v) { return add(key, std::string_view(v)); }
  Document& add(std::string_view key, const std::string& v) {
    return add(key, std::string_view(v));
  }
  Document& add(std::string_view key, bool v);
  Document& add(std::string_view key, int v) { return add(key, static_cast<int64_t>(v)); }
  Document& add(std::string_view key, int64_t v);
  Document& add(std::string_view key, double v);
  Document& add(std::string_view key, const models::Time& v);
  Document& add(std::string_view key, const Regex& v);
  Document& add(std::string_view key, const Document& v);
  Document& add(std::string_view key, const Array& v);
  Document& addNull(std::string_view key);

  const bson_t* get() const { return doc_; }
  bson_t* get() { return doc_; }
  bool empty() const;
  // False when a value could not be added (see above).
  bool valid() const { return valid_; }
  // Canonical extended JSON, for logs and tests.
  std::string toJson() const;

 private:
  friend class Array;
  Document& check(bool appended);

  bson_t* doc_;
  bool valid_ = true;
};

class Array {
 public:
  Array& push(const Document& v);
  Array& push(std::string_view v);
  Array& push(const models::ObjectId& v);

  const bson_t* get() const { return doc_.get(); }
  bool valid() const { return doc_.valid(); }

 private:
  // The key of the next element: its index as decimal text.
  std::string_view nextKey(char (&buf)[16]);

  Document doc_;
  uint32_t count_ = 0;
};

}  // namespace database
