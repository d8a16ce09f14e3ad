// The handler kit against a real store: what its steps answer when the store says
// no, when it cannot be asked, and when a record is not there.
//
// One store process for the suite (the binary named by VOKT_STORE_BIN), a database
// of each test's own; without it the tests are skipped.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "database/records.h"
#include "database/settle.h"
#include "handlers/kit.h"
#include "models/records.h"
#include "store_fixture.h"

namespace {

using database::Records;
using database::where;
using handlers::Request;
using models::ObjectId;
using models::Team;
using models::TeamMember;

const char* kUser = "65f0a1b2c3d4e5f601234567";

web::Ctx signedIn() {
  web::Ctx ctx;
  ctx.setLocal("user_id", kUser);
  return ctx;
}

std::string header(const web::Ctx& ctx, const std::string& name) {
  for (const auto& h : ctx.res.headers) {
    if (h.name == name) return h.value;
  }
  return "";
}

class KitStoreTest : public testing_store::StoreSuite<KitStoreTest> {
 public:
  static constexpr const char* kDatabasePrefix = "vokt_kittest_";

 protected:
  // The store stopped for the rest of the test (and going on at its end).
  void freeze() {
    ASSERT_TRUE(store_->freeze());
    frozen_ = true;
  }
  void TearDown() override {
    if (frozen_) store_->thaw();
  }

  static Team storedTeam(const std::string& name) {
    Team t;
    t.ID = ObjectId::generate();
    t.Name = name;
    EXPECT_TRUE(Records<Team>().insert(dl(), t).ok());
    return t;
  }

  bool frozen_ = false;
};

TEST_F(KitStoreTest, AnAnswerOfTheStoreIsNoOrNotFound) {
  const Team team = storedTeam("Ops");
  struct Case {
    const char* name;
    void (*step)(Request&, const ObjectId&);
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no membership", [](Request& r, const ObjectId& id) { r.teamMember(id, "Access denied"); },
       403, R"({"error":"Access denied"})"},
      {"no such record",
       [](Request& r, const ObjectId&) {
         r.mustFind<Team>(ObjectId::generate(), "Team not found", "Failed to fetch team");
       },
       404, R"({"error":"Team not found"})"},
      {"an update that matches nothing",
       [](Request& r, const ObjectId&) {
         r.setAndReload<Team>(ObjectId::generate(), database::Fields<Team>().add(&Team::Name, "x"),
                              {.notFound = "Team not found", .failed = "Failed to update team"});
       },
       404, R"({"error":"Team not found"})"},
  };
  for (const Case& c : cases) {
    web::Ctx ctx = signedIn();
    Request r(ctx);
    r.caller();
    c.step(r, team.ID);
    EXPECT_EQ(ctx.res.status, c.status) << c.name;
    EXPECT_EQ(ctx.res.body, c.body) << c.name;
    EXPECT_EQ(header(ctx, "Retry-After"), "") << c.name;
  }
  // The update that matched nothing made no record.
  EXPECT_EQ(Records<Team>().count(dl(), database::Document()).value, 1);
}

TEST_F(KitStoreTest, AnUpdateAnswersTheRecordAsStored) {
  const Team team = storedTeam("Ops");
  web::Ctx ctx = signedIn();
  Request r(ctx);
  const Team after = r.setAndReload<Team>(team.ID, database::Fields<Team>().add(&Team::Name, "Dev"),
                                          {.notFound = "Team not found", .failed = "Failed"});
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(after.ID, team.ID);
  EXPECT_EQ(after.Name, "Dev");
  EXPECT_FALSE(after.UpdatedAt.isUnset());  // stamped by the update
}

TEST_F(KitStoreTest, AStoreThatCannotBeAskedIsNeitherNoNorNotFound) {
  const Team team = storedTeam("Ops");
  freeze();
  struct Case {
    const char* name;
    void (*step)(Request&, const ObjectId&);
    std::string body;
  };
  const Case cases[] = {
      {"access check", [](Request& r, const ObjectId& id) { r.teamMember(id, "Access denied"); },
       R"({"error":"Failed to check access"})"},
      {"record",
       [](Request& r, const ObjectId& id) {
         r.mustFind<Team>(id, "Team not found", "Failed to fetch team");
       },
       R"({"error":"Failed to fetch team"})"},
      {"list",
       [](Request& r, const ObjectId& id) {
         r.find<TeamMember>(where(&TeamMember::TeamID, id), "Failed to fetch members");
       },
       R"({"error":"Failed to fetch members"})"},
      {"first write",
       [](Request& r, const ObjectId&) {
         Team t;
         t.ID = ObjectId::generate();
         r.insert(t, "Failed to create team");
       },
       R"({"error":"Failed to create team"})"},
  };
  for (const Case& c : cases) {
    web::Ctx ctx = signedIn();
    Request r(ctx, 1);
    r.caller();
    const auto start = std::chrono::steady_clock::now();
    c.step(r, team.ID);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(ctx.res.status, 503) << c.name;
    EXPECT_EQ(ctx.res.body, c.body) << c.name;
    EXPECT_EQ(header(ctx, "Retry-After"), "1") << c.name;
    EXPECT_LT(took, 3.0) << c.name;  // the request's own deadline of 1 s
  }
  // The first write asked for a ping, which got no answer: the insert was never
  // sent, so there is nothing the store could carry out late, nor to take back.
  EXPECT_EQ(database::retractionsWaiting(), 0u);
  ASSERT_TRUE(store_->thaw());
  frozen_ = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Records<Team>().count(dl(), database::Document()).value, 1);
}

}  // namespace
