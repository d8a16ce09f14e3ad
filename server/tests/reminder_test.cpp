// The due-date reminder against a real store: passes run at chosen times, and the
// background thread.
//
// The tests start one store of their own (the binary named by VOKT_STORE_BIN) on a
// free loopback port and give each test its own database; without it they are
// skipped.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/reminder.h"
#include "database/database.h"
#include "database/records.h"
#include "models/due_day.h"
#include "models/records.h"
#include "store_fixture.h"

namespace {

using database::Deadline;
using database::Document;
using database::Records;
using database::where;
using models::Card;
using models::Notification;
using models::ObjectId;
using models::Time;
using models::User;

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;
// 2024-05-01T12:00:00Z
const Time kPass = Time::fromUnix(1714564800);

Time plusMillis(const Time& t, int64_t ms) {
  return Time::fromMillis(t.millis() + ms);
}

class ReminderTest : public testing_store::StoreSuite<ReminderTest> {
 public:
  static constexpr const char* kDatabasePrefix = "vokt_remindtest_";

 protected:
  static ObjectId addUser(const std::string& email) {
    User u;
    u.ID = ObjectId::generate();
    u.Name = email;
    u.Email = email;
    u.CreatedAt = Time::now();
    u.UpdatedAt = u.CreatedAt;
    EXPECT_TRUE(Records<User>().insert(dl(), u).ok());
    return u.ID;
  }

  static Card addCard(const std::string& title, std::optional<Time> due,
                      std::vector<std::string> assignees) {
    Card c;
    c.ID = ObjectId::generate();
    c.ColumnID = ObjectId::generate();
    c.ProjectID = ObjectId::generate();
    c.Title = title;
    c.Priority = "Medium";
    c.Color = "neutral";
    c.DueDate = due;
    c.Assignees = std::move(assignees);
    c.Subtasks = std::vector<models::Subtask>{};
    c.CreatedBy = ObjectId::generate();
    c.CreatedAt = Time::now();
    c.UpdatedAt = c.CreatedAt;
    EXPECT_TRUE(Records<Card>().insert(dl(), c).ok());
    return c;
  }

  static void setAssignees(const Card& c, const std::vector<std::string>& assignees) {
    database::Array list;
    for (const auto& a : assignees) list.push(a);
    EXPECT_TRUE(
        Records<Card>()
            .set(dl(), database::byId(c.ID), database::Fields<Card>().add(&Card::Assignees, list))
            .ok());
  }

  // The user's stored notifications.
  static std::vector<Notification> inbox(const ObjectId& user) {
    auto r = Records<Notification>().find(dl(), where(&Notification::UserID, user));
    EXPECT_TRUE(r.ok()) << r.status.message();
    return r.value;
  }

  static std::vector<std::string> messages(const ObjectId& user) {
    std::vector<std::string> out;
    for (const auto& n : inbox(user)) out.push_back(n.Message);
    std::sort(out.begin(), out.end());
    return out;
  }

  static void pass(const Time& now) { api::runDueDateReminder(now, dl()); }

  // A card as other writers (earlier versions among them) store it: the given
  // due_date value (extended JSON; none when empty) and due_day, if any.
  static ObjectId addStoredCard(const std::string& title, const std::string& due,
                                const std::string& dueDay, const std::string& assignee) {
    const ObjectId id = ObjectId::generate();
    std::string json = R"({"_id": {"$oid": ")" + id.hex() + R"("}, "title": ")" + title +
                       R"(", "project_id": {"$oid": ")" + ObjectId::generate().hex() +
                       R"("}, "assignees": [")" + assignee + R"("], "position": 0)";
    if (!due.empty()) json += R"(, "due_date": )" + due;
    if (!dueDay.empty()) json += R"(, "due_day": )" + dueDay;
    json += "}";
    bson_error_t error;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                     static_cast<ssize_t>(json.size()), &error);
    EXPECT_NE(doc, nullptr) << json << ": " << error.message;
    EXPECT_TRUE(database::GetCollection("cards").insertOne(dl(), Document(doc)).ok());
    return id;
  }

  static void forgetReminders() {
    ASSERT_TRUE(database::GetCollection("notifications").deleteMany(dl(), Document()).ok());
  }

  // The due_day the store holds for the card, as extended JSON ("" when none).
  static std::string storedKey(const ObjectId& card) {
    auto r = database::GetCollection("cards").findOne(dl(), database::byId(card));
    EXPECT_TRUE(r.ok()) << r.status.message();
    bson_iter_t it;
    if (!r.ok() || !bson_iter_init_find(&it, r.value.get(), "due_day")) return "";
    Document one;
    bson_append_iter(one.get(), "k", -1, &it);
    return one.toJson();
  }
};

std::string dateJson(const Time& t) {
  return R"({"$date": {"$numberLong": ")" + std::to_string(t.millis()) + R"("}})";
}

const api::DueLookup kLookups[] = {{.byDay = true, .lists = false},
                                   {.byDay = false, .lists = false}};

TEST_F(ReminderTest, WindowsIncludeBothEndsAndNothingElse) {
  const ObjectId user = addUser("ann@example.com");
  struct Case {
    const char* title;
    std::optional<int64_t> offsetMs;  // due date minus the pass time; none: no due date
    int days;                         // 0: not reminded
  };
  const int64_t m = 60 * 1000, h = 60 * m, d = 24 * h;
  const Case cases[] = {
      {"one day, window start", d - 30 * m, 1},
      {"one day, centre", d, 1},
      {"one day, window end", d + 30 * m, 1},
      {"one day, a second after the end", d + 30 * m + 1000, 0},
      {"one day, a millisecond after the end", d + 30 * m + 1, 0},
      {"one day, a second before the start", d - 30 * m - 1000, 0},
      {"three days, window start", 3 * d - 30 * m, 3},
      {"three days, window end", 3 * d + 30 * m, 3},
      {"three days, a minute before the start", 3 * d - 31 * m, 0},
      {"three days, a second after the end", 3 * d + 30 * m + 1000, 0},
      {"two days", 2 * d, 0},
      {"due now", 0, 0},
      {"overdue by a day", -d, 0},
      {"no due date", std::nullopt, 0},
  };
  std::map<std::string, Card> cards;
  for (const Case& c : cases) {
    std::optional<Time> due;
    if (c.offsetMs) due = plusMillis(kPass, *c.offsetMs);
    cards[c.title] = addCard(c.title, due, {"ann@example.com"});
  }

  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.days == 0) continue;
    expected.push_back("Task \"" + std::string(c.title) + "\" is due in " + std::to_string(c.days) +
                       " day(s)");
  }
  std::sort(expected.begin(), expected.end());
  // By the day keys the cards were stored with, and by the range of due_date.
  for (const api::DueLookup& lookup : kLookups) {
    SCOPED_TRACE(lookup.byDay ? "by day" : "by range");
    forgetReminders();
    api::runDueDateReminder(kPass, dl(), lookup);
    EXPECT_EQ(messages(user), expected);
  }

  // The stored shape: unread, made at the pass time, naming the card and its project.
  for (const Notification& n : inbox(user)) {
    EXPECT_EQ(n.Type, "due_soon");
    EXPECT_FALSE(n.Read);
    EXPECT_EQ(n.CreatedAt, kPass);
    EXPECT_EQ(n.UserID, user);
    const bool found = std::any_of(cards.begin(), cards.end(), [&](const auto& entry) {
      return entry.second.ID == n.CardID && entry.second.ProjectID == n.ProjectID &&
             n.Message.find("\"" + entry.second.Title + "\"") != std::string::npos;
    });
    EXPECT_TRUE(found) << n.Message;
  }
}

// A pass at 23:45 UTC: both windows span midnight, so each touches two days.
const Time kLatePass = Time::fromUnix(1714607100);  // 2024-05-01T23:45:00Z
// The start of the fills of the tests: a day before the passes.
const Time kEarlier = kPass.addSeconds(-kDay);

TEST_F(ReminderTest, OlderRecordsGetTheirKeysAndAreFoundByDayAsByRange) {
  const ObjectId ann = addUser("ann@example.com");
  const Time oneDay = kLatePass.addSeconds(kDay), threeDays = kLatePass.addSeconds(3 * kDay);
  const std::string stale = R"({"$numberLong": "20000"})";
  struct Case {
    const char* title;
    std::string due;     // extended JSON; "" for none
    std::string dueDay;  // as stored; "" for none
    int days;            // 0: not reminded
  };
  const int64_t m = 60;
  const Case cases[] = {
      {"midnight after the pass day, no key", dateJson(Time::fromUnix(1714694400)), "", 1},
      {"before midnight, no key", dateJson(oneDay.addSeconds(-25 * m)), "", 1},
      {"after midnight, a stale key", dateJson(oneDay.addSeconds(29 * m)), stale, 1},
      {"a key of another type", dateJson(oneDay), R"("2024-05-02")", 1},
      {"a key stored as a double", dateJson(oneDay),
       R"({"$numberDouble": ")" + std::to_string(models::dueDayOf(oneDay.millis())) + R"(.0"})", 1},
      {"three days, no key", dateJson(threeDays), "", 3},
      {"the window's day, outside it", dateJson(oneDay.addSeconds(-5 * kHour)), "", 0},
      {"cleared, with the window's key", "null", std::to_string(models::dueDayOf(oneDay.millis())),
       0},
      {"a text date, with the window's key", R"("2024-05-03")",
       std::to_string(models::dueDayOf(oneDay.millis())), 0},
      {"no due date", "", "", 0},
      {"long ago", dateJson(Time::fromMillis(-kDay * 1000 * 400 - 1)), "", 0},
  };
  std::map<std::string, ObjectId> ids;
  for (const Case& c : cases)
    ids[c.title] = addStoredCard(c.title, c.due, c.dueDay, "ann@example.com");

  // Before the fill the day keys find only the card that has its key already.
  api::runDueDateReminder(kLatePass, dl(), kLookups[0]);
  EXPECT_EQ(messages(ann),
            std::vector<std::string>{"Task \"a key stored as a double\" is due in 1 day(s)"});
  forgetReminders();

  const api::DueLookup filled = api::fillDueDays(dl(), kEarlier);
  EXPECT_TRUE(filled.byDay);
  EXPECT_FALSE(filled.lists);
  // Each date-time from the fill's start on has the key of its day; cards due
  // before (which no later window finds) and the others keep what they have.
  EXPECT_EQ(storedKey(ids["midnight after the pass day, no key"]),
            R"({ "k" : { "$numberLong" : "19846" } })");
  EXPECT_EQ(storedKey(ids["after midnight, a stale key"]),
            R"({ "k" : { "$numberLong" : "19846" } })");
  EXPECT_EQ(storedKey(ids["before midnight, no key"]), R"({ "k" : { "$numberLong" : "19845" } })");
  EXPECT_EQ(storedKey(ids["long ago"]), "");
  EXPECT_EQ(storedKey(ids["no due date"]), "");
  EXPECT_EQ(storedKey(ids["cleared, with the window's key"]),
            R"({ "k" : { "$numberInt" : "19845" } })");

  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.days == 0) continue;
    expected.push_back("Task \"" + std::string(c.title) + "\" is due in " + std::to_string(c.days) +
                       " day(s)");
  }
  std::sort(expected.begin(), expected.end());
  for (const api::DueLookup& lookup : kLookups) {
    SCOPED_TRACE(lookup.byDay ? "by day" : "by range");
    forgetReminders();
    api::runDueDateReminder(kLatePass, dl(), lookup);
    EXPECT_EQ(messages(ann), expected);
  }

  // A second fill finds nothing to change.
  EXPECT_TRUE(api::fillDueDays(dl(), kEarlier).byDay);
  EXPECT_EQ(storedKey(ids["before midnight, no key"]), R"({ "k" : { "$numberLong" : "19845" } })");
}

TEST_F(ReminderTest, WhatDoesNotDecodeSilencesItsLeadTimeOnlyInsideTheWindow) {
  const ObjectId ann = addUser("ann@example.com");
  const Time oneDay = kLatePass.addSeconds(kDay), threeDays = kLatePass.addSeconds(3 * kDay);
  addCard("one day", oneDay, {"ann@example.com"});
  addCard("three days", threeDays, {"ann@example.com"});
  struct Case {
    const char* name;
    std::string due;
    std::string title;  // extended JSON of a title that does not decode, or a text
    bool silencesOneDay;
  };
  const Case cases[] = {
      {"a title that is no text, in the window", dateJson(oneDay.addSeconds(60)), "12", true},
      {"a title that is no text, the window's day outside it",
       dateJson(oneDay.addSeconds(-6 * kHour)), "12", false},
      {"an array due date, one element inside", "[" + dateJson(oneDay) + "]", R"("a")", true},
      {"an array due date around the window",
       "[" + dateJson(oneDay.addSeconds(-2 * kDay)) + ", " + dateJson(oneDay.addSeconds(kDay)) +
           "]",
       R"("a")", true},
      {"an array due date beside the window", "[" + dateJson(oneDay.addSeconds(-kDay)) + "]",
       R"("a")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh collection of cards each time: the two good ones and this one.
    const ObjectId odd = ObjectId::generate();
    const std::string json = R"({"_id": {"$oid": ")" + odd.hex() + R"("}, "title": )" + c.title +
                             R"(, "assignees": ["ann@example.com"], "due_date": )" + c.due + "}";
    bson_error_t error;
    bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                     static_cast<ssize_t>(json.size()), &error);
    ASSERT_NE(doc, nullptr) << error.message;
    ASSERT_TRUE(database::GetCollection("cards").insertOne(dl(), Document(doc)).ok());
    const api::DueLookup filled = api::fillDueDays(dl(), kEarlier);
    ASSERT_TRUE(filled.byDay);
    EXPECT_EQ(filled.lists, c.due.front() == '[');

    std::vector<std::string> expected{"Task \"three days\" is due in 3 day(s)"};
    if (!c.silencesOneDay) expected.insert(expected.begin(), "Task \"one day\" is due in 1 day(s)");
    for (const api::DueLookup& lookup : {filled, api::DueLookup{.byDay = false, .lists = false}}) {
      SCOPED_TRACE(lookup.byDay ? "by day" : "by range");
      forgetReminders();
      api::runDueDateReminder(kLatePass, dl(), lookup);
      EXPECT_EQ(messages(ann), expected);
    }
    ASSERT_TRUE(database::GetCollection("cards").deleteOne(dl(), database::byId(odd)).ok());
  }
}

TEST_F(ReminderTest, AFillStopsWhenAskedAndLeavesPassesByRange) {
  addStoredCard("old", dateJson(kPass.addSeconds(kDay)), "", "ann@example.com");
  const api::DueLookup stopped = api::fillDueDays(dl(), kEarlier, [] { return true; });
  EXPECT_FALSE(stopped.byDay);
  const api::DueLookup late = api::fillDueDays(Deadline(std::chrono::milliseconds(0)), kEarlier);
  EXPECT_FALSE(late.byDay);
  EXPECT_TRUE(api::fillDueDays(dl(), kEarlier).byDay);
}

TEST_F(ReminderTest, WindowsBeforeTheFillsStartAreLookedForByRange) {
  const ObjectId ann = addUser("ann@example.com");
  const ObjectId old =
      addStoredCard("old", dateJson(kPass.addSeconds(kDay)), "", "ann@example.com");
  // A fill that starts after the card is due leaves it without its key...
  const api::DueLookup lookup = api::fillDueDays(dl(), kPass.addSeconds(2 * kDay));
  ASSERT_TRUE(lookup.byDay);
  EXPECT_EQ(storedKey(old), "");
  // ...which day keys would then miss, but a window before the fill's start is
  // looked for by range.
  api::runDueDateReminder(kPass, dl(), api::DueLookup{.byDay = true, .lists = false});
  EXPECT_TRUE(inbox(ann).empty());
  api::runDueDateReminder(kPass, dl(), lookup);
  EXPECT_EQ(messages(ann), std::vector<std::string>{"Task \"old\" is due in 1 day(s)"});
}

TEST_F(ReminderTest, ARemindedCardIsNotRemindedAgainWithinADay) {
  const ObjectId ann = addUser("ann@example.com");
  const ObjectId bob = addUser("bob@example.com");
  const Card card = addCard("Report", kPass.addSeconds(kDay + 15 * 60), {"ann@example.com"});

  pass(kPass);
  ASSERT_EQ(messages(ann), std::vector<std::string>{"Task \"Report\" is due in 1 day(s)"});

  // Half an hour later the card is still in the one-day window (a restart, say):
  // Ann is not reminded again, while Bob, assigned since, is.
  setAssignees(card, {"ann@example.com", "bob@example.com"});
  pass(kPass.addSeconds(30 * 60));
  EXPECT_EQ(inbox(ann).size(), 1u);
  ASSERT_EQ(inbox(bob).size(), 1u);
  EXPECT_EQ(inbox(bob)[0].CreatedAt, kPass.addSeconds(30 * 60));
}

TEST_F(ReminderTest, ThreeDaysAndThenOneDayAhead) {
  const ObjectId ann = addUser("ann@example.com");
  addCard("Launch", kPass.addSeconds(3 * kDay), {"ann@example.com"});
  // Hourly passes over three days: exactly the two reminders.
  for (int64_t hour = 0; hour <= 72; ++hour) pass(kPass.addSeconds(hour * kHour));
  EXPECT_EQ(messages(ann), (std::vector<std::string>{"Task \"Launch\" is due in 1 day(s)",
                                                     "Task \"Launch\" is due in 3 day(s)"}));
  std::vector<Time> made;
  for (const auto& n : inbox(ann)) made.push_back(n.CreatedAt);
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<Time>{kPass, kPass.addSeconds(2 * kDay)}));
}

TEST_F(ReminderTest, WhatHoldsBackAReminder) {
  struct Case {
    const char* name;
    const char* type;
    bool sameCard;
    bool sameUser;
    int64_t madeBeforeMs;  // the earlier notification's created_at before the pass time
    bool read;
    bool reminded;
  };
  const int64_t day = kDay * 1000;
  const Case cases[] = {
      {"a reminder a day ago to the millisecond", "due_soon", true, true, day, false, false},
      {"a reminder a millisecond longer ago", "due_soon", true, true, day + 1, false, true},
      {"a read reminder an hour ago", "due_soon", true, true, kHour * 1000, true, false},
      {"a reminder made after the pass time", "due_soon", true, true, -kHour * 1000, false, false},
      {"an assignment of the card", "assign", true, true, kHour * 1000, false, true},
      {"a reminder of another card", "due_soon", false, true, kHour * 1000, false, true},
      {"a reminder of the card to another user", "due_soon", true, false, kHour * 1000, false,
       true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "user" + std::to_string(i++) + "@example.com";
    const ObjectId user = addUser(email);
    const Card card = addCard(c.name, kPass.addSeconds(kDay), {email});
    Notification earlier;
    earlier.ID = ObjectId::generate();
    earlier.UserID = c.sameUser ? user : ObjectId::generate();
    earlier.Type = c.type;
    earlier.Message = "earlier";
    earlier.ProjectID = card.ProjectID;
    earlier.CardID = c.sameCard ? card.ID : ObjectId::generate();
    earlier.Read = c.read;
    earlier.CreatedAt = plusMillis(kPass, -c.madeBeforeMs);
    ASSERT_TRUE(Records<Notification>().insert(dl(), earlier).ok());

    pass(kPass);
    size_t reminders = 0;
    for (const auto& n : inbox(user)) reminders += n.Type == "due_soon" && n.CreatedAt == kPass;
    EXPECT_EQ(reminders, c.reminded ? 1u : 0u);
  }
}

TEST_F(ReminderTest, AssigneesWithoutAnAccountAreSkipped) {
  const ObjectId ann = addUser("ann@example.com");
  addCard("Mixed", kPass.addSeconds(kDay),
          {"ghost@example.com", "ANN@example.com", "ann@example.com", " ann@example.com",
           "ann@example.com"});
  addCard("Nobody", kPass.addSeconds(kDay), {"ghost@example.com"});
  addCard("Unassigned", kPass.addSeconds(kDay), {});
  pass(kPass);
  // Exact e-mails only; listed twice, reminded once (the first reminder holds back
  // the second).
  EXPECT_EQ(messages(ann), std::vector<std::string>{"Task \"Mixed\" is due in 1 day(s)"});
  auto all = database::GetCollection("notifications").countDocuments(dl(), Document());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value, 1);
}

TEST_F(ReminderTest, TheCardsCreatorIsRemindedLikeAnyAssignee) {
  const ObjectId ann = addUser("ann@example.com");
  const Card card = addCard("Own", kPass.addSeconds(kDay), {"ann@example.com"});
  ASSERT_TRUE(
      Records<Card>()
          .set(dl(), database::byId(card.ID), database::Fields<Card>().add(&Card::CreatedBy, ann))
          .ok());
  pass(kPass);
  EXPECT_EQ(messages(ann), std::vector<std::string>{"Task \"Own\" is due in 1 day(s)"});
}

TEST_F(ReminderTest, APassOutOfTimeRemindsNobodyAndReturns) {
  const ObjectId ann = addUser("ann@example.com");
  addCard("Late", kPass.addSeconds(kDay), {"ann@example.com"});
  api::runDueDateReminder(kPass, Deadline(std::chrono::milliseconds(0)));
  EXPECT_TRUE(inbox(ann).empty());

  // A store that stops answering: the pass ends at its deadline, silently.
  ASSERT_TRUE(store_->freeze());
  api::runDueDateReminder(kPass, Deadline(std::chrono::milliseconds(300)));
  ASSERT_TRUE(store_->thaw());
  EXPECT_TRUE(inbox(ann).empty());

  pass(kPass);
  EXPECT_EQ(inbox(ann).size(), 1u);
}

// Polls until the user has n notifications; false when that takes over 30 seconds.
bool waitForInbox(const ObjectId& user, size_t n) {
  for (int i = 0; i < 600; ++i) {
    auto r =
        Records<Notification>().find(Deadline::seconds(10), where(&Notification::UserID, user));
    if (r.ok() && r.value.size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(ReminderTest, TheThreadRunsAPassAtOnceThenOnEachTick) {
  const ObjectId ann = addUser("ann@example.com");
  addCard("First", Time::now().addSeconds(kDay), {"ann@example.com"});
  // Stored by an earlier version, without its day key: the thread fills that in
  // before its first pass.
  addStoredCard("Older", dateJson(Time::now().addSeconds(kDay)), "", "ann@example.com");
  api::startDueDateReminder(std::chrono::milliseconds(100));
  api::startDueDateReminder(std::chrono::milliseconds(100));  // one thread only
  ASSERT_TRUE(waitForInbox(ann, 2));

  // A card made since is found by a later pass of the same thread.
  addCard("Second", Time::now().addSeconds(kDay), {"ann@example.com"});
  ASSERT_TRUE(waitForInbox(ann, 3));
  api::stopDueDateReminder();
  api::stopDueDateReminder();  // nothing left to stop

  EXPECT_EQ(messages(ann), (std::vector<std::string>{"Task \"First\" is due in 1 day(s)",
                                                     "Task \"Older\" is due in 1 day(s)",
                                                     "Task \"Second\" is due in 1 day(s)"}));
}

TEST_F(ReminderTest, StopWakesTheThreadBetweenHourlyPasses) {
  const ObjectId ann = addUser("ann@example.com");
  addCard("Once", Time::now().addSeconds(kDay), {"ann@example.com"});
  api::startDueDateReminder();
  ASSERT_TRUE(waitForInbox(ann, 1));
  // The thread now waits for its next hourly tick; stopping must not wait for it.
  api::stopDueDateReminder();
  // A stopped reminder can start again, with a first pass at once; the reminder of
  // the last hour holds back a second one.
  addCard("Again", Time::now().addSeconds(kDay), {"ann@example.com"});
  api::startDueDateReminder();
  ASSERT_TRUE(waitForInbox(ann, 2));
  api::stopDueDateReminder();
  EXPECT_EQ(messages(ann), (std::vector<std::string>{"Task \"Again\" is due in 1 day(s)",
                                                     "Task \"Once\" is due in 1 day(s)"}));
}

// The leases in the store: (slot in milliseconds, holder), by slot.
std::vector<std::pair<int64_t, std::string>> leases() {
  auto r = database::GetCollection(api::kReminderPasses)
               .find(Deadline::seconds(10), Document(), {Document().add("_id", 1), {}, {}, {}});
  EXPECT_TRUE(r.ok()) << r.status.message();
  std::vector<std::pair<int64_t, std::string>> out;
  for (const Document& d : r.value) {
    bson_iter_t id, holder;
    EXPECT_TRUE(bson_iter_init_find(&id, d.get(), "_id") && BSON_ITER_HOLDS_DATE_TIME(&id));
    EXPECT_TRUE(bson_iter_init_find(&holder, d.get(), "holder") && BSON_ITER_HOLDS_UTF8(&holder));
    out.emplace_back(bson_iter_date_time(&id), bson_iter_utf8(&holder, nullptr));
  }
  return out;
}

TEST_F(ReminderTest, OneTakerWinsEachSlotsPass) {
  // Processes that start at the same moment, each taking the slot it starts in.
  std::atomic<int> won{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 8; ++i) {
    takers.emplace_back([&, i] {
      if (api::takeReminderPass(kPass, "p" + std::to_string(i), dl())) ++won;
    });
  }
  for (auto& t : takers) t.join();
  EXPECT_EQ(won.load(), 1);

  // The next slot is taken once again; the winner of a slot removes the leases of
  // slots more than two days before it.
  ASSERT_TRUE(api::takeReminderPass(kPass.addSeconds(-3 * kDay), "p0", dl()));
  ASSERT_TRUE(api::takeReminderPass(kPass.addSeconds(kHour), "p1", dl()));
  EXPECT_FALSE(api::takeReminderPass(kPass.addSeconds(kHour), "p2", dl()));
  std::vector<int64_t> slots;
  for (const auto& [slot, holder] : leases()) slots.push_back(slot);
  EXPECT_EQ(slots, (std::vector<int64_t>{kPass.millis(), kPass.addSeconds(kHour).millis()}));
}

TEST_F(ReminderTest, SharedPassesRunInTheSlotsOfTheWallClock) {
  const ObjectId ann = addUser("ann@example.com");
  addCard("First", Time::now().addSeconds(kDay), {"ann@example.com"});
  constexpr int64_t kSlotMs = 300;
  api::startSharedDueDateReminder("me", std::chrono::milliseconds(kSlotMs));
  ASSERT_TRUE(waitForInbox(ann, 1));
  // A card made since is found by the pass of a later slot.
  addCard("Second", Time::now().addSeconds(kDay), {"ann@example.com"});
  ASSERT_TRUE(waitForInbox(ann, 2));
  api::stopDueDateReminder();

  EXPECT_EQ(messages(ann), (std::vector<std::string>{"Task \"First\" is due in 1 day(s)",
                                                     "Task \"Second\" is due in 1 day(s)"}));
  const auto taken = leases();
  ASSERT_GE(taken.size(), 2u);
  for (size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].first % kSlotMs, 0) << "a slot starts at a multiple of its length";
    EXPECT_EQ(taken[i].second, "me");
    if (i > 0) {
      EXPECT_GT(taken[i].first, taken[i - 1].first);
    }
  }
}

}  // namespace
