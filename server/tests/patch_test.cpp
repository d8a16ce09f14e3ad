// Record-driven request pieces: patches (which keys a body gave and the "$set" they
// make), views of a record, and lists of embedded records that the generic codec
// handles from their own tables.
#include <gtest/gtest.h>

#include <bson/bson.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "database/patch.h"
#include "models/codec.h"
#include "models/records.h"

namespace {

using database::nonEmpty;
using database::Patch;
using database::present;
using models::Arrival;
using models::Card;
using models::Team;

std::string setJson(const Patch<Card>& p) {
  return p.set().toJson();
}

// A patch of the card fields an update may change, bound from a JSON body.
Patch<Card> cardPatch(const char* body, bool* ok = nullptr) {
  Patch<Card> p{present(&Card::Title), present(&Card::Description), present(&Card::Assignees),
                present(&Card::Subtasks), present(&Card::EstimatedMinutes)};
  const bool read = models::bindJson(body, p.record(), p.mask(), p.arrivals());
  if (ok) *ok = read;
  return p;
}

TEST(Patch, TellsAbsentNullAndPresentApart) {
  struct Case {
    const char* body;
    Arrival title;
    Arrival assignees;
    bool titleGiven;
    bool assigneesGiven;
  };
  const Case cases[] = {
      {R"({})", Arrival::kAbsent, Arrival::kAbsent, false, false},
      {R"({"title": null, "assignees": null})", Arrival::kNull, Arrival::kNull, false, false},
      {R"({"title": "", "assignees": []})", Arrival::kPresent, Arrival::kPresent, true, true},
      {R"({"TITLE": "x", "Assignees": ["a@x.io"]})", Arrival::kPresent, Arrival::kPresent, true,
       true},
      // The last repeated key wins, for the arrival as for the value.
      {R"({"title": "x", "title": null})", Arrival::kNull, Arrival::kAbsent, false, false},
  };
  for (const auto& c : cases) {
    bool ok = false;
    Patch<Card> p = cardPatch(c.body, &ok);
    ASSERT_TRUE(ok) << c.body;
    EXPECT_EQ(p.arrival(&Card::Title), c.title) << c.body;
    EXPECT_EQ(p.arrival(&Card::Assignees), c.assignees) << c.body;
    EXPECT_EQ(p.given(&Card::Title), c.titleGiven) << c.body;
    EXPECT_EQ(p.given(&Card::Assignees), c.assigneesGiven) << c.body;
  }
}

TEST(Patch, SetCarriesGivenMembersUnderStoreKeysWhateverTheirMarks) {
  Patch<Card> p = cardPatch(
      R"({"title": "", "assignees": [], "estimated_minutes": 90,
          "subtasks": [{"id": 1, "text": "a", "done": true}], "description": null})");
  EXPECT_EQ(setJson(p),
            R"({ "title" : "", "assignees" : [  ], "subtasks" : [ { "id" : { "$numberInt" : )"
            R"("1" }, "text" : "a", "done" : true } ], "estimated_minutes" : { "$numberInt" : )"
            R"("90" } })");
  EXPECT_FALSE(p.empty());
  EXPECT_TRUE(cardPatch(R"({"description": null, "other": 5})").empty());
}

TEST(Patch, KeysOutsideThePatchAreIgnoredWhateverTheirType) {
  bool ok = false;
  // column_id and position are card fields, but not members of this patch: a wrong
  // type there must not fail the read, and they must not reach the "$set".
  Patch<Card> p = cardPatch(R"({"title": "t", "column_id": 5, "position": "x"})", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(setJson(p), R"({ "title" : "t" })");
  // A wrong type on a member of the patch fails the read.
  cardPatch(R"({"title": 5})", &ok);
  EXPECT_FALSE(ok);
}

TEST(Patch, NonEmptyRuleAndClear) {
  Patch<Team> p{nonEmpty(&Team::Name), nonEmpty(&Team::WorkspaceID)};
  ASSERT_TRUE(models::bindJson(R"({"name": "Ops", "workspace_id": ""})", p.record(), p.mask(),
                               p.arrivals()));
  EXPECT_TRUE(p.given(&Team::Name));
  EXPECT_FALSE(p.given(&Team::WorkspaceID));  // present but empty: never clears
  EXPECT_EQ(p.set().toJson(), R"({ "name" : "Ops" })");
  p.clear();
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(p.arrival(&Team::Name), Arrival::kAbsent);
  EXPECT_EQ(p.set().toJson(), "{ }");
}

TEST(Patch, TextBodiesArriveAsPresent) {
  Patch<Team> p{nonEmpty(&Team::Name), present(&Team::WorkspaceID)};
  models::KeyValues kv{{"workspace_id", ""}, {"created_by", "not an id"}};
  ASSERT_TRUE(models::bindValues(kv, p.record(), p.mask(), p.arrivals()));
  EXPECT_EQ(p.arrival(&Team::WorkspaceID), Arrival::kPresent);
  EXPECT_EQ(p.arrival(&Team::Name), Arrival::kAbsent);
  EXPECT_EQ(p.set().toJson(), R"({ "workspace_id" : "" })");
}

TEST(View, ShowsTheChosenFieldsInTableOrderWithTheirMarks) {
  models::User u;
  u.ID = models::ObjectId::parse("65f0a1b2c3d4e5f601234567").value();
  u.Name = "Ada";
  u.Email = "ada@x.io";
  u.PasswordHash = "secret";
  const auto v = models::view(&models::User::Email, &models::User::ID, &models::User::AvatarURL);
  // Table order, not the order of the list; an empty avatar_url keeps its omission.
  EXPECT_EQ(models::toJson(u, v), R"({"id":"65f0a1b2c3d4e5f601234567","email":"ada@x.io"})");
  EXPECT_EQ(models::toJsonArray(std::vector<models::User>{u, u}, v),
            "[" + models::toJson(u, v) + "," + models::toJson(u, v) + "]");
  EXPECT_EQ(models::jsonValue(u, &models::User::Name), R"("Ada")");
  models::Card c;
  EXPECT_EQ(models::jsonValue(c, &models::Card::Assignees), "null");
  EXPECT_EQ(models::jsonValue(c, &models::Card::DueDate), "null");
}

// Records that exist only in this test: a list of embedded records other than
// subtasks, nested twice, coded without any change to the codec.
struct Step {
  std::string Label;
  std::optional<int64_t> Weight;

  static const auto& fields() {
    static const std::array t{
        models::field(&Step::Label, "label", "label"),
        models::field(&Step::Weight, "weight", "weight", models::kOmitStoreEmpty),
    };
    return t;
  }
};

struct Stage {
  std::string Name;
  std::optional<std::vector<Step>> Steps;

  static const auto& fields() {
    static const std::array t{
        models::field(&Stage::Name, "name", "name"),
        models::field(&Stage::Steps, "steps", "steps"),
    };
    return t;
  }
};

struct Pipeline {
  models::ObjectId ID;
  std::optional<std::vector<Stage>> Stages;

  static const auto& fields() {
    static const std::array t{
        models::field(&Pipeline::ID, "_id", "id", models::kOmitStoreEmpty),
        models::field(&Pipeline::Stages, "stages", "stages"),
    };
    return t;
  }
};

TEST(EmbeddedLists, AnyRecordWithATableNestsInStoreAndJson) {
  Pipeline p;
  ASSERT_TRUE(models::bindJson(
      R"({"stages": [{"name": "build", "steps": [{"label": "cc", "weight": 2}, null]},
                     {"name": "ship", "steps": null}]})",
      p));
  ASSERT_TRUE(p.Stages);
  ASSERT_EQ(p.Stages->size(), 2u);
  ASSERT_TRUE((*p.Stages)[0].Steps);
  EXPECT_EQ((*p.Stages)[0].Steps->size(), 2u);  // a null element is an empty element
  EXPECT_FALSE((*p.Stages)[1].Steps);

  bson_t* doc = models::toBson(p);
  Pipeline back;
  ASSERT_TRUE(models::fromBson(doc, back));
  bson_destroy(doc);
  EXPECT_EQ(models::toJson(back), models::toJson(p));
  EXPECT_EQ(models::toJson(back),
            R"({"id":"000000000000000000000000","stages":[{"name":"build","steps":[)"
            R"({"label":"cc","weight":2},{"label":""}]},{"name":"ship","steps":null}]})");
  // A wrong type inside an embedded element fails the whole read.
  EXPECT_FALSE(models::bindJson(R"({"stages": [{"steps": [{"weight": "x"}]}]})", p));
}

}  // namespace
