// The handler prologue: each step answers its own failure, and once one has
// answered every later step does nothing, so the first failure is the answer.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "handlers/kit.h"
#include "models/fields.h"
#include "models/records.h"

namespace {

using handlers::Request;

// Request body with one bindable key. The bodyField entry ties the JSON key "name" to the member,
// and the table is a function-local static, so it is built once, on first use.
struct NameBody {
  std::string Name;
  static const auto& fields() {
    static const std::array t{models::bodyField(&NameBody::Name, "name")};
    return t;
  }
};

// Puts each input where a step of the prologue looks for it: the caller's id in the "user_id"
// local, the team id in the path parameters and the JSON text in the request body.
web::Ctx request(std::string userId, std::string teamId, std::string body) {
  web::Ctx ctx;
  ctx.setLocal("user_id", std::move(userId));
  ctx.params = {{"teamId", std::move(teamId)}};
  ctx.req.headers = {{"Content-Type", "application/json"}};
  ctx.req.body = std::move(body);
  return ctx;
}

const char* kUser = "65f0a1b2c3d4e5f601234567";
const char* kTeam = "65F0A1B2C3D4E5F601234568";  // upper-case hex parses too

TEST(Request, FirstFailingStepIsTheAnswer) {
  struct Case {
    std::string user, team, body;
    int status;
    std::string answer;
  };
  // Each row mends one fault of the row above, so the answer moves on by one step. Row two has a
  // valid user but still a bad team id and a broken body, and the team id answers because it is
  // read first.
  const Case cases[] = {
      {"not-an-id", "bad", "{", 401, R"({"error":"Invalid user"})"},
      {kUser, "bad", "{", 400, R"({"error":"Invalid team ID"})"},
      {kUser, kTeam, "{", 400, R"({"error":"Invalid request body"})"},
      {kUser, kTeam, R"({"name": ""})", 400, R"({"error":"Team name is required"})"},
  };
  for (const auto& c : cases) {
    web::Ctx ctx = request(c.user, c.team, c.body);
    Request r(ctx);
    r.caller();
    r.pathId("teamId", "Invalid team ID");
    // After an earlier failure this still returns a NameBody, so body.Name can be read below
    // without a check in between.
    const auto body = r.body<NameBody>("Invalid request body");
    r.require(!body.Name.empty(), 400, "Team name is required");
    // Steps after the failure neither ask the store nor answer again.
    r.teamMember(models::ObjectId{}, "Access denied");
    r.check(false, "Failed to fetch teams");
    EXPECT_TRUE(r.failed()) << c.answer;
    EXPECT_EQ(ctx.res.status, c.status) << c.answer;
    EXPECT_EQ(ctx.res.body, c.answer);
  }
}

TEST(Request, PassingStepsGiveTheirValuesAndLeaveTheRequestOpen) {
  web::Ctx ctx = request(kUser, kTeam, R"({"name": "Ops"})");
  Request r(ctx);
  EXPECT_EQ(r.caller().hex(), kUser);
  EXPECT_EQ(r.me().hex(), kUser);
  // kTeam is given in upper case, while hex() writes lower case.
  EXPECT_EQ(r.pathId("teamId", "Invalid team ID").hex(), "65f0a1b2c3d4e5f601234568");
  EXPECT_EQ(r.body<NameBody>("Invalid request body").Name, "Ops");
  EXPECT_TRUE(r.require(true, 400, "unused"));
  EXPECT_TRUE(r.check(true, "unused"));
  EXPECT_FALSE(r.failed());
  EXPECT_FALSE(ctx.answered);
}

TEST(Request, UnreadableBodyGivesNothingWhenTheRouteIgnoresIt) {
  // The title alone would bind; the number under "description" is what makes the body unreadable.
  web::Ctx ctx = request(kUser, kTeam, R"({"title": "kept", "description": 5})");
  Request r(ctx);
  database::Patch<models::Card> patch{database::present(&models::Card::Title),
                                      database::present(&models::Card::Description)};
  r.bindIfReadable(patch);
  EXPECT_FALSE(r.failed());
  EXPECT_TRUE(patch.empty());
  // The title came before the bad value in the body, yet it must not be left behind in the patch:
  // a failed read binds all or nothing.
  EXPECT_EQ(patch.arrival(&models::Card::Title), models::Arrival::kAbsent);
}

}  // namespace
