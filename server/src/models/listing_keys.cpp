/*
 * Derives the two listing keys by two routes: the appendStored methods work from a record in
 * memory, appendStoredTopOf and appendStoredMonth from the raw BSON of a stored one. The raw route
 * takes its field names from the field tables through storeKey and gathers all values first, since
 * their number decides between one value and an array. Both month routes cut the date through
 * monthKeyOf, so they agree on a text date.
 */
#include "models/listing_keys.h"

#include <cstring>
#include <string>
#include <vector>

#include "models/records.h"

namespace models {

namespace {

bool isAscii(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass as ASCII without the
    // cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The view points into the iterated document, so it must not outlive it; callers check for a text
// value first.
std::string_view utf8Of(const bson_iter_t* it) {
  uint32_t n = 0;
  const char* s = bson_iter_utf8(it, &n);
  return {s, n};
}

// Appends the values as one value, or as an array of several; nothing for none.
template <class Append>
bool appendOneOrMany(bson_t* out, const char* key, size_t n, Append append) {
  if (n == 0) return false;
  if (n == 1) {
    append(out, key, 0);
    return true;
  }
  bson_t list;
  bson_append_array_begin(out, key, -1, &list);
  // BSON arrays are documents keyed "0", "1" and so on, hence the index as key.
  for (size_t i = 0; i < n; ++i) append(&list, std::to_string(i).c_str(), i);
  bson_append_array_end(out, &list);
  return true;
}

}  // namespace

bool isMonthKey(std::string_view month) {
  return month.size() == kMonthBytes && isAscii(month);
}

std::optional<std::string_view> monthKeyOf(std::string_view date) {
  if (date.size() < kMonthBytes) return std::nullopt;
  const std::string_view month = date.substr(0, kMonthBytes);
  // Seven bytes can end inside a multi-byte character; refusing non-ASCII keeps broken UTF-8 out
  // of the key. Digits are not checked: "2026-03-14" gives "2026-03", but "abcdefgh" gives
  // "abcdefg".
  if (!isAscii(month)) return std::nullopt;
  return month;
}

bool appendStoredTopOf(bson_t* out, const char* key, const bson_t* entry) {
  bson_iter_t it;
  // Presence alone counts: a parent_id stored as null also means no key.
  if (bson_iter_init_find(&it, entry, storeKey(&File::ParentID))) return false;
  std::vector<bson_oid_t> ids;
  for (const char* scope :
       {storeKey(&File::TeamID), storeKey(&File::UserID), storeKey(&File::ProjectID)}) {
    if (!bson_iter_init_find(&it, entry, scope)) continue;
    if (BSON_ITER_HOLDS_OID(&it)) {
      ids.push_back(*bson_iter_oid(&it));
    } else if (bson_iter_t elems; BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &elems)) {
      while (bson_iter_next(&elems)) {
        if (BSON_ITER_HOLDS_OID(&elems)) ids.push_back(*bson_iter_oid(&elems));
      }
    }
  }
  // Ids keep the scope order, and an id found twice is listed twice.
  return appendOneOrMany(out, key, ids.size(), [&](bson_t* doc, const char* k, size_t i) {
    bson_append_oid(doc, k, -1, &ids[i]);
  });
}

bool appendStoredMonth(bson_t* out, const char* key, const bson_t* event) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, event, storeKey(&Event::Date))) return false;
  std::vector<std::string_view> months;
  if (BSON_ITER_HOLDS_UTF8(&it)) {
    if (auto m = monthKeyOf(utf8Of(&it))) months.push_back(*m);
  } else if (bson_iter_t elems; BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &elems)) {
    // Only the texts among the elements; nested arrays are not entered.
    while (bson_iter_next(&elems)) {
      if (!BSON_ITER_HOLDS_UTF8(&elems)) continue;
      if (auto m = monthKeyOf(utf8Of(&elems))) months.push_back(*m);
    }
  }
  return appendOneOrMany(out, key, months.size(), [&](bson_t* doc, const char* k, size_t i) {
    bson_append_utf8(doc, k, -1, months[i].data(), static_cast<int>(months[i].size()));
  });
}

void File::appendStored(bson_t* doc, const File& f) {
  if (f.ParentID) return;
  // Takes a single id, the first non-zero one in the order team, user, project.
  const ObjectId& area = !f.TeamID.isZero()   ? f.TeamID
                         : !f.UserID.isZero() ? f.UserID
                                              : f.ProjectID;
  if (area.isZero()) return;
  bson_oid_t oid;
  std::memcpy(oid.bytes, area.bytes.data(), sizeof oid.bytes);
  bson_append_oid(doc, kTopOfKey, -1, &oid);
}

void Event::appendStored(bson_t* doc, const Event& ev) {
  if (auto m = monthKeyOf(ev.Date)) {
    bson_append_utf8(doc, kDateMonthKey, -1, m->data(), static_cast<int>(m->size()));
  }
}

}  // namespace models
