/*
 * Builds BSON documents over libbson. The add overloads pass the result of their append to check,
 * which turns a failure into a lasting mark, so a chain of calls runs on and is judged once by
 * valid(). Array keeps its elements in a Document and goes through the same add calls, with index
 * keys. Each Document owns its bson_t: copies are deep and a move leaves a null pointer behind.
 */
#include "database/bson.h"

#include <cstring>
#include <limits>
#include <utility>

namespace database {

namespace {

// Passing the length lets libbson take keys that are views without a terminating NUL.
int keyLength(std::string_view key) {
  return static_cast<int>(key.size());
}

bool fitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

bson_oid_t toOid(const models::ObjectId& id) {
  bson_oid_t oid;
  static_assert(sizeof oid.bytes == sizeof id.bytes);
  std::memcpy(oid.bytes, id.bytes.data(), sizeof oid.bytes);
  return oid;
}

}  // namespace

Document::Document() : doc_(bson_new()) {}

// Null becomes an empty, valid document, which is also what fromBson gives for null.
Document::Document(bson_t* owned) : doc_(owned ? owned : bson_new()) {}

Document Document::fromBson(const bson_t* doc) {
  return Document(doc ? bson_copy(doc) : nullptr);
}

Document::Document(const Document& other)
    : doc_(other.doc_ ? bson_copy(other.doc_) : bson_new()), valid_(other.valid_) {}

Document::Document(Document&& other) noexcept
    : doc_(std::exchange(other.doc_, nullptr)), valid_(other.valid_) {}

// The parameter is already a copy or a moved value, so swapping cannot fail, and its destructor
// frees the old bson_t.
Document& Document::operator=(Document other) noexcept {
  std::swap(doc_, other.doc_);
  std::swap(valid_, other.valid_);
  return *this;
}

Document::~Document() {
  if (doc_) bson_destroy(doc_);
}

Document& Document::check(bool appended) {
  if (!appended) valid_ = false;
  return *this;
}

Document& Document::add(std::string_view key, const models::ObjectId& v) {
  bson_oid_t oid = toOid(v);
  return check(bson_append_oid(doc_, key.data(), keyLength(key), &oid));
}

Document& Document::add(std::string_view key, std::string_view v) {
  return check(
      bson_append_utf8(doc_, key.data(), keyLength(key), v.data(), static_cast<int>(v.size())));
}

Document& Document::add(std::string_view key, bool v) {
  return check(bson_append_bool(doc_, key.data(), keyLength(key), v));
}

Document& Document::add(std::string_view key, int64_t v) {
  // 2147483647 is stored as 32-bit, 2147483648 as 64-bit.
  if (fitsInt32(v))
    return check(bson_append_int32(doc_, key.data(), keyLength(key), static_cast<int32_t>(v)));
  return check(bson_append_int64(doc_, key.data(), keyLength(key), v));
}

Document& Document::add(std::string_view key, double v) {
  return check(bson_append_double(doc_, key.data(), keyLength(key), v));
}

Document& Document::add(std::string_view key, const models::Time& v) {
  return check(bson_append_date_time(doc_, key.data(), keyLength(key), v.millis()));
}

Document& Document::add(std::string_view key, const Regex& v) {
  return check(bson_append_regex_w_len(doc_, key.data(), keyLength(key), v.pattern.data(),
                                       static_cast<int>(v.pattern.size()), v.options.c_str()));
}

Document& Document::add(std::string_view key, const Document& v) {
  // The nested bytes are well formed even when a key was left out of them, so the append would
  // succeed; the mark has to be carried over separately.
  if (!v.valid_) valid_ = false;
  return check(bson_append_document(doc_, key.data(), keyLength(key), v.get()));
}

Document& Document::add(std::string_view key, const Array& v) {
  if (!v.valid()) valid_ = false;
  return check(bson_append_array(doc_, key.data(), keyLength(key), v.get()));
}

Document& Document::addNull(std::string_view key) {
  return check(bson_append_null(doc_, key.data(), keyLength(key)));
}

bool Document::empty() const {
  return !doc_ || bson_count_keys(doc_) == 0;
}

std::string Document::toJson() const {
  if (!doc_) return "{ }";
  size_t len = 0;
  char* text = bson_as_canonical_extended_json(doc_, &len);
  if (!text) return {};
  std::string out(text, len);
  // The text was allocated by libbson, so its own bson_free releases it.
  bson_free(text);
  return out;
}

std::string_view Array::nextKey(char (&buf)[16]) {
  const char* key = nullptr;
  // The first push gets "0", the next "1". libbson may point key at a static string instead of
  // buf, so the view is built from key; when it does use buf, the caller's buffer must outlive the
  // add.
  size_t len = bson_uint32_to_string(count_++, &key, buf, sizeof buf);
  return std::string_view(key, len);
}

Array& Array::push(const Document& v) {
  char buf[16];
  doc_.add(nextKey(buf), v);
  return *this;
}

Array& Array::push(std::string_view v) {
  char buf[16];
  doc_.add(nextKey(buf), v);
  return *this;
}

Array& Array::push(const models::ObjectId& v) {
  char buf[16];
  doc_.add(nextKey(buf), v);
  return *this;
}

}  // namespace database
