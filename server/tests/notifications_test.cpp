// createNotification against a real store: the stored layout, and its outcome.
//
// The tests start one store of their own (the binary named by VOKT_STORE_BIN) on a
// free loopback port and give each test its own database; without it they are
// skipped.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.h"
#include "handlers/notifications.h"
#include "models/codec.h"
#include "models/records.h"
#include "store_fixture.h"

namespace {

using database::Deadline;
using database::Document;
using models::ObjectId;

// Passing itself to StoreSuite as the template argument lets the base reach static members such as
// kDatabasePrefix. Each test generates a new user id, calls createNotification and reads the
// documents back through storedFor.
class CreateNotificationTest : public testing_store::StoreSuite<CreateNotificationTest> {
 public:
  static constexpr const char* kDatabasePrefix = "vokt_notiftest_";

 protected:
  // Every stored notification of user, as raw documents.
  static std::vector<Document> storedFor(const ObjectId& user) {
    // The filter is user_id alone, so with a newly generated user the result holds just what that
    // test stored.
    auto r = database::GetCollection("notifications")
                 .find(Deadline::seconds(10), Document().add("user_id", user));
    // The ASSERT macros return without a value, so they cannot stand in a function that returns a
    // vector. After a failed find the caller goes on with whatever r.value holds.
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    return r.value;
  }
};

// A key stored with a null value counts as present, so this tells an absent key from an empty one.
bool has(const Document& d, const char* key) {
  bson_iter_t it;
  return bson_iter_init_find(&it, d.get(), key);
}

TEST_F(CreateNotificationTest, WithoutCardStoresNoCardIdAndUnread) {
  ObjectId user = ObjectId::generate();
  // Taken before the call, so that created_at has a lower bound.
  auto before = std::chrono::system_clock::now();
  handlers::createNotification(Deadline::seconds(10), user, "team_invite",
                               "You have been invited to team \"Core\"", ObjectId{}, ObjectId{});

  auto docs = storedFor(user);
  ASSERT_EQ(docs.size(), 1u);
  const Document& d = docs[0];
  EXPECT_FALSE(has(d, "card_id")) << d.toJson();

  bson_iter_t it;
  // The type is checked before the value is read. Each bson_iter_init_find starts again from the
  // top of the document, so one iterator serves all the lookups whatever the order of the keys.
  ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "read") && BSON_ITER_HOLDS_BOOL(&it));
  EXPECT_FALSE(bson_iter_bool(&it));
  ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "_id") && BSON_ITER_HOLDS_OID(&it));
  ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "created_at") && BSON_ITER_HOLDS_DATE_TIME(&it));
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  // The window runs from one second before the call to ten seconds after it, as long as the
  // deadline given: for a start at 5000000 ms it is 4999000 to 5010000.
  EXPECT_GE(bson_iter_date_time(&it), ms - 1000);
  EXPECT_LE(bson_iter_date_time(&it), ms + 10000);

  models::Notification n;
  ASSERT_TRUE(models::fromBson(d.get(), n));
  EXPECT_EQ(n.UserID, user);
  EXPECT_EQ(n.Type, "team_invite");
  EXPECT_EQ(n.Message, "You have been invited to team \"Core\"");
  EXPECT_TRUE(n.ProjectID.isZero());
  // Looked up in the raw document because a zero ProjectID after decoding would not prove that the
  // key is stored. A zero project is written as an id, while a zero card leaves its key out.
  ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "project_id") && BSON_ITER_HOLDS_OID(&it));
  EXPECT_TRUE(n.CardID.isZero());
  EXPECT_FALSE(n.Read);
}

TEST_F(CreateNotificationTest, WithCardStoresItsIds) {
  ObjectId user = ObjectId::generate(), project = ObjectId::generate(), card = ObjectId::generate();
  Deadline dl = Deadline::seconds(10);
  // The two calls differ in the message alone, so both must be stored, with no merging of alike
  // notifications.
  handlers::createNotification(dl, user, "assign", "first", project, card);
  handlers::createNotification(dl, user, "assign", "second", project, card);

  auto docs = storedFor(user);
  ASSERT_EQ(docs.size(), 2u);
  std::vector<std::string> messages;
  std::vector<ObjectId> ids;
  for (const auto& d : docs) {
    models::Notification n;
    ASSERT_TRUE(models::fromBson(d.get(), n));
    EXPECT_EQ(n.ProjectID, project);
    EXPECT_EQ(n.CardID, card);
    EXPECT_FALSE(n.Read);
    messages.push_back(n.Message);
    ids.push_back(n.ID);
  }
  // The query asks for no order, so the messages are sorted before they are compared.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(CreateNotificationTest, ExpiredDeadlineStoresNothingAndSaysSo) {
  ObjectId user = ObjectId::generate();
  Deadline past(std::chrono::milliseconds(0));
  ASSERT_TRUE(past.expired());
  auto lost = handlers::createNotification(past, user, "assign", "lost", ObjectId::generate(),
                                           ObjectId::generate());
  EXPECT_EQ(lost.status.code(), database::Code::kDeadline);
  // storedFor reads under a deadline of its own, so the expired one cannot make this check pass by
  // failing the read.
  EXPECT_TRUE(storedFor(user).empty());
  // The store itself is fine: the same call with time left does store, under the id
  // it gives.
  auto kept = handlers::createNotification(Deadline::seconds(10), user, "assign", "kept",
                                           ObjectId{}, ObjectId{});
  ASSERT_TRUE(kept.status.ok()) << kept.status.message();
  const auto docs = storedFor(user);
  ASSERT_EQ(docs.size(), 1u);
  models::Notification n;
  ASSERT_TRUE(models::fromBson(docs[0].get(), n));
  EXPECT_EQ(n.ID, kept.value);
}

}  // namespace
