// The keys of a file area's top level and of a calendar's month: what a record the
// server writes carries, and what a record as stored calls for.
#include <bson/bson.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "models/codec.h"
#include "models/listing_keys.h"
#include "models/records.h"

namespace {

// The key a stored document calls for, as canonical extended JSON ("" for none).
template <class Append>
std::string keyOf(const std::string& json, Append append) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                   static_cast<ssize_t>(json.size()), &error);
  EXPECT_NE(doc, nullptr) << json << ": " << error.message;
  if (!doc) return "invalid";
  bson_t out = BSON_INITIALIZER;
  const bool appended = append(&out, "k", doc);
  char* text = bson_as_canonical_extended_json(&out, nullptr);
  std::string result = appended ? text : "";
  EXPECT_EQ(appended, !bson_empty(&out)) << json;
  bson_free(text);
  bson_destroy(&out);
  bson_destroy(doc);
  return result;
}

std::string oid(const char* hex) {
  return std::string(R"({ "$oid" : ")") + hex + R"(" })";
}

const char* const kA = "aaaaaaaaaaaaaaaaaaaaaaaa";
const char* const kB = "bbbbbbbbbbbbbbbbbbbbbbbb";

TEST(ListingKeys, MonthKeysAreSevenAsciiBytes) {
  struct Case {
    const char* text;
    bool isKey;
    const char* keyOfDate;  // nullptr: none
  };
  const std::vector<Case> cases = {
      {"2025-03", true, "2025-03"},
      {"2025-03-14", false, "2025-03"},
      {"2025-03-14T10:00", false, "2025-03"},
      {"2025.03", true, "2025.03"},
      {"2025-0", false, nullptr},
      {"", false, nullptr},
      {"next tuesday", false, "next tu"},
      {"2025-\xc3\xa9", false, nullptr},      // 7 bytes, the last two not ASCII
      {"2025-0\xc3\xa9", false, nullptr},     // 8 bytes, the 7th not ASCII
      {"2025-03\xc3\xa9", false, "2025-03"},  // non-ASCII after the month
  };
  for (const Case& c : cases) {
    EXPECT_EQ(models::isMonthKey(c.text), c.isKey) << c.text;
    const auto key = models::monthKeyOf(c.text);
    if (c.keyOfDate == nullptr) {
      EXPECT_FALSE(key.has_value()) << c.text;
    } else {
      EXPECT_EQ(key.value_or("none"), c.keyOfDate) << c.text;
    }
  }
}

TEST(ListingKeys, StoredEventsCallForTheMonthsOfTheirTextDates) {
  const auto month = [](const std::string& json) { return keyOf(json, models::appendStoredMonth); };
  EXPECT_EQ(month(R"({"date": "2025-03-14"})"), R"({ "k" : "2025-03" })");
  EXPECT_EQ(month(R"({"date": "2025"})"), "");
  EXPECT_EQ(month(R"({"title": "no date"})"), "");
  EXPECT_EQ(month(R"({"date": null})"), "");
  EXPECT_EQ(month(R"({"date": {"$numberInt": "20250314"}})"), "");
  EXPECT_EQ(month(R"({"date": ["2025-03-14", "short", 5, ["2026-01-01"], "1999-01-02"]})"),
            R"({ "k" : [ "2025-03", "1999-01" ] })");
  EXPECT_EQ(month(R"({"date": ["2025-03-14"]})"), R"({ "k" : "2025-03" })");
  EXPECT_EQ(month(R"({"date": ["short"]})"), "");
}

TEST(ListingKeys, StoredEntriesAtTheTopLevelCallForTheirAreas) {
  const auto top = [](const std::string& json) { return keyOf(json, models::appendStoredTopOf); };
  EXPECT_EQ(top(R"({"team_id": )" + oid(kA) + "}"), R"({ "k" : )" + oid(kA) + " }");
  EXPECT_EQ(top(R"({"user_id": )" + oid(kA) + "}"), R"({ "k" : )" + oid(kA) + " }");
  EXPECT_EQ(top(R"({"project_id": )" + oid(kA) + "}"), R"({ "k" : )" + oid(kA) + " }");
  // In a folder, also a null one, an entry is at no top level.
  EXPECT_EQ(top(R"({"team_id": )" + oid(kA) + R"(, "parent_id": )" + oid(kB) + "}"), "");
  EXPECT_EQ(top(R"({"team_id": )" + oid(kA) + R"(, "parent_id": null})"), "");
  EXPECT_EQ(top(R"({"team_id": "text", "name": "x"})"), "");
  EXPECT_EQ(top(R"({"name": "no area"})"), "");
  // Each area whose listing the store's filter would find it in.
  EXPECT_EQ(top(R"({"project_id": )" + oid(kB) + R"(, "team_id": )" + oid(kA) + "}"),
            R"({ "k" : [ )" + oid(kA) + ", " + oid(kB) + " ] }");
  EXPECT_EQ(top(R"({"team_id": [)" + oid(kA) + R"(, "x", )" + oid(kB) + "]}"),
            R"({ "k" : [ )" + oid(kA) + ", " + oid(kB) + " ] }");
}

// The stored key of a record the codec writes, as canonical extended JSON ("" for
// none), and whether its answer leaves every listing key out.
template <class R>
std::string storedKey(const R& rec, const char* key) {
  bson_t* doc = models::toBson(rec);
  std::string out;
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, key)) {
    bson_t one = BSON_INITIALIZER;
    bson_append_iter(&one, "k", -1, &it);
    char* text = bson_as_canonical_extended_json(&one, nullptr);
    out = text;
    bson_free(text);
    bson_destroy(&one);
  }
  bson_destroy(doc);
  const std::string json = models::toJson(rec);
  EXPECT_EQ(json.find("top_of"), std::string::npos) << json;
  EXPECT_EQ(json.find("date_month"), std::string::npos) << json;
  return out;
}

TEST(ListingKeys, RecordsTheServerWritesCarryTheirKeys) {
  const models::ObjectId a = *models::ObjectId::parse(kA);
  const models::ObjectId b = *models::ObjectId::parse(kB);
  models::File f;
  f.ID = models::ObjectId::generate();
  f.Name = "a.txt";
  f.Type = "file";
  f.TeamID = a;
  EXPECT_EQ(storedKey(f, models::kTopOfKey), R"({ "k" : )" + oid(kA) + " }");
  f.TeamID = {};
  f.UserID = b;
  EXPECT_EQ(storedKey(f, models::kTopOfKey), R"({ "k" : )" + oid(kB) + " }");
  f.UserID = {};
  f.ProjectID = a;
  EXPECT_EQ(storedKey(f, models::kTopOfKey), R"({ "k" : )" + oid(kA) + " }");
  f.ParentID = b;
  EXPECT_EQ(storedKey(f, models::kTopOfKey), "");

  models::Event ev;
  ev.ID = models::ObjectId::generate();
  ev.Date = "2025-03-14";
  EXPECT_EQ(storedKey(ev, models::kDateMonthKey), R"({ "k" : "2025-03" })");
  ev.Date = "soon";
  EXPECT_EQ(storedKey(ev, models::kDateMonthKey), "");
}

}  // namespace
