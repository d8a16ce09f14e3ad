// The start-up fill of the listing keys, against a real store.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "database/database.h"
#include "database/records.h"
#include "handlers/listing_keys.h"
#include "models/listing_keys.h"
#include "models/types.h"
#include "store_fixture.h"

namespace {

using database::Deadline;
using database::Document;
using models::ObjectId;

class ListingFillTest : public testing_store::StoreSuite<ListingFillTest> {
 public:
  static constexpr const char* kDatabasePrefix = "listing_fill_";

 protected:
  // Adds a fresh _id to a copy of the document and returns it, so that a test can find the record
  // again. A failed insert marks the test as failed, but the id is still returned.
  static ObjectId insert(const char* collection, Document doc) {
    const ObjectId id = ObjectId::generate();
    EXPECT_TRUE(
        database::GetCollection(collection).insertOne(dl(), Document(doc).add("_id", id)).ok());
    return id;
  }

  // The stored key as canonical extended JSON of {k: value}; "" for none.
  static std::string keyOf(const char* collection, const ObjectId& id, const char* key) {
    const auto found = database::GetCollection(collection).findOne(dl(), database::byId(id));
    EXPECT_TRUE(found.ok()) << found.status.message();
    bson_iter_t it;
    // A failed read and a missing key both give "". The failed read has already been recorded by
    // the expectation above, so in a passing test "" means that the key is absent.
    if (!found.ok() || !bson_iter_init_find(&it, found.value.get(), key)) return "";
    Document one;
    // The value is copied under the fixed name "k", so expected texts do not depend on the key's
    // own name. The -1 lets libbson measure the name's length.
    bson_append_iter(one.get(), "k", -1, &it);
    return one.toJson();
  }
};

TEST_F(ListingFillTest, OlderRecordsGetTheirKeysOnceAFillRunsToItsEnd) {
  const ObjectId team = ObjectId::generate();
  const ObjectId top = insert("files", Document().add("team_id", team).add("name", "a.txt"));
  // This record already has the key, but as text instead of an id, so the fill has to replace
  // wrong values as well as add missing ones.
  const ObjectId stale =
      insert("files", Document().add("team_id", team).add("name", "b.txt").add("top_of", "stale"));
  // An entry with a parent_id lies in a folder and not at the top level, so it must end without
  // the key.
  const ObjectId inner = insert(
      "files",
      Document().add("team_id", team).add("name", "c.txt").add("parent_id", ObjectId::generate()));
  const ObjectId ev = insert("events", Document().add("date", "2025-03-14").add("title", "T"));
  // "soon" is shorter than the seven characters of a month such as "2025-03", so it yields no key.
  // It must not keep the fill from finishing either.
  const ObjectId shortDate = insert("events", Document().add("date", "soon").add("title", "T"));

  // Stopped or out of time: unfinished, and nothing is written.
  EXPECT_FALSE(handlers::fillTopOfKeys(dl(), [] { return true; }));
  EXPECT_FALSE(handlers::fillMonthKeys(dl(), [] { return true; }));
  // A deadline of zero milliseconds has passed before the fill can start its work.
  EXPECT_FALSE(handlers::fillTopOfKeys(Deadline(std::chrono::milliseconds(0))));
  EXPECT_FALSE(handlers::fillMonthKeys(Deadline(std::chrono::milliseconds(0))));
  // Checked before the real fills below, since afterwards the keys would be there in any case.
  EXPECT_EQ(keyOf("files", top, models::kTopOfKey), "");
  EXPECT_EQ(keyOf("events", ev, models::kDateMonthKey), "");

  EXPECT_TRUE(handlers::fillTopOfKeys(dl()));
  EXPECT_TRUE(handlers::fillMonthKeys(dl()));
  // The area key is the team's id itself, stored as an ObjectId and not as hex text.
  const std::string area = R"({ "k" : { "$oid" : ")" + team.hex() + R"(" } })";
  EXPECT_EQ(keyOf("files", top, models::kTopOfKey), area);
  EXPECT_EQ(keyOf("files", stale, models::kTopOfKey), area);
  EXPECT_EQ(keyOf("files", inner, models::kTopOfKey), "");
  EXPECT_EQ(keyOf("events", ev, models::kDateMonthKey), R"({ "k" : "2025-03" })");
  EXPECT_EQ(keyOf("events", shortDate, models::kDateMonthKey), "");
  // A second fill finds nothing to do and is done too.
  EXPECT_TRUE(handlers::fillTopOfKeys(dl()));
  EXPECT_TRUE(handlers::fillMonthKeys(dl()));
}

}  // namespace
