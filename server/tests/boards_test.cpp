// The due-date rule, and the board read against a real store: it answers exactly
// the bytes of the straightforward reading (the columns, then one query per
// column), ties and cards that do not decode included.
//
// The store tests start one store of their own (the binary named by
// VOKT_STORE_BIN) on a free loopback port and give each test its own database;
// without it they are skipped.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/database.h"
#include "database/records.h"
#include "handlers/boards.h"
#include "handlers/cards.h"
#include "json/writer.h"
#include "models/codec.h"
#include "models/records.h"
#include "store_fixture.h"

namespace {

using database::Deadline;
using database::Document;
using database::Records;
using database::where;
using models::BoardColumn;
using models::Card;
using models::ObjectId;
using models::Time;

TEST(DueDate, OnlyRealCalendarDaysInTheExactForm) {
  struct Case {
    const char* text;
    std::optional<const char*> midnight;
  };
  const Case cases[] = {
      {"2025-02-03", "2025-02-03T00:00:00Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"2000-02-29", "2000-02-29T00:00:00Z"},
      {"2025-12-31", "2025-12-31T00:00:00Z"},
      {"0001-01-01", "0001-01-01T00:00:00Z"},
      {"9999-12-31", "9999-12-31T00:00:00Z"},
      {"2025-02-30", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2025-06-31", std::nullopt},
      {"2025-00-01", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-01-00", std::nullopt},
      {"2025-2-3", std::nullopt},
      {"2025-02-3", std::nullopt},
      {"202-02-03", std::nullopt},
      {"20250-02-03", std::nullopt},
      {"2025/02/03", std::nullopt},
      {"2025-02-03T00:00:00Z", std::nullopt},
      {"2025-02-03 ", std::nullopt},
      {" 2025-02-03", std::nullopt},
      {"2025-0a-03", std::nullopt},
      {"-025-02-03", std::nullopt},
      {"+025-02-03", std::nullopt},
      {"", std::nullopt},
      {"next week", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = handlers::parseDueDate(c.text);
    ASSERT_EQ(t.has_value(), c.midnight.has_value());
    if (!t) continue;
    EXPECT_EQ(t->rfc3339(), *c.midnight);
    EXPECT_EQ(t->offset, 0);
    EXPECT_EQ(t->nsec, 0);
    EXPECT_EQ(((t->sec % 86400) + 86400) % 86400, 0);
  }
}

// prefix followed by n.
std::string named(const char* prefix, int n) {
  return std::string(prefix).append(std::to_string(n));
}

class BoardReadTest : public testing_store::StoreSuite<BoardReadTest> {
 public:
  static constexpr const char* kDatabasePrefix = "vokt_boardtest_";

 protected:
  static ObjectId addColumn(const ObjectId& project, const std::string& title, int64_t position) {
    BoardColumn c;
    c.ID = ObjectId::generate();
    c.ProjectID = project;
    c.Title = title;
    c.Position = position;
    c.CreatedAt = Time::now();
    c.UpdatedAt = c.CreatedAt;
    EXPECT_TRUE(Records<BoardColumn>().insert(dl(), c).ok());
    return c.ID;
  }

  static void addCard(const ObjectId& project, const ObjectId& column, const std::string& title,
                      int64_t position) {
    Card c;
    c.ID = ObjectId::generate();
    c.ColumnID = column;
    c.ProjectID = project;
    c.Title = title;
    c.Priority = "Medium";
    c.Color = "neutral";
    c.Assignees = std::vector<std::string>{"a@example.com"};
    c.Subtasks = std::vector<models::Subtask>{{1, "step", true}};
    c.Position = position;
    c.CreatedAt = Time::now();
    c.UpdatedAt = c.CreatedAt;
    EXPECT_TRUE(Records<Card>().insert(dl(), c).ok());
  }

  static void addRaw(const char* collection, const Document& doc) {
    EXPECT_TRUE(database::GetCollection(collection).insertOne(dl(), doc).ok());
  }

  // The board as a query per column gives it: the columns, then each column's cards
  // by their own query, a column whose cards cannot be read listed without cards.
  // Cards of equal position come in the order they were made (the store orders
  // ties arbitrarily, and differently for different queries).
  static std::string perColumnBoard(const ObjectId& project) {
    database::FindOptions byPosition;
    byPosition.sort = Document().add("position", 1);
    database::FindOptions byPositionThenAge;
    byPositionThenAge.sort = Document().add("position", 1).add("_id", 1);
    auto columns =
        Records<BoardColumn>().find(dl(), where(&BoardColumn::ProjectID, project), byPosition);
    if (!columns.ok()) columns.value.clear();
    json::Writer w;
    w.beginObject();
    w.key("columns").beginArray();
    for (const BoardColumn& col : columns.value) {
      auto cards = Records<Card>().find(dl(), where(&Card::ColumnID, col.ID), byPositionThenAge);
      if (!cards.ok()) cards.value.clear();
      w.beginObject();
      models::writeMembers(w, col);
      w.key("cards").beginArray();
      for (const Card& c : cards.value) models::writeJson(w, c);
      w.endArray();
      w.endObject();
    }
    w.endArray();
    w.key("project_id").string(project.hex());
    w.endObject();
    return w.take();
  }

  static std::string board(const ObjectId& project) {
    auto r = handlers::readBoard(dl(), project);
    EXPECT_TRUE(r.ok()) << r.status.message();
    return r.value;
  }
};

TEST_F(BoardReadTest, AnEmptyBoard) {
  const ObjectId project = ObjectId::generate();
  EXPECT_EQ(board(project), "{\"columns\":[],\"project_id\":\"" + project.hex() + "\"}");
  EXPECT_EQ(board(project), perColumnBoard(project));
}

TEST_F(BoardReadTest, SameBytesAsAQueryPerColumn) {
  const ObjectId project = ObjectId::generate();
  const ObjectId other = ObjectId::generate();
  // Positions out of insertion order, repeated, negative and with gaps.
  const ObjectId done = addColumn(project, "Done", 5);
  const ObjectId todo = addColumn(project, "Todo", -1);
  const ObjectId doing = addColumn(project, "Doing", 5);
  const ObjectId empty = addColumn(project, "Empty", 100);
  const ObjectId broken = addColumn(project, "Broken", 7);
  const ObjectId twice = addColumn(project, "Shares a card", 8);
  const ObjectId theirs = addColumn(other, "Another project's", 0);

  for (int i = 0; i < 12; ++i) {
    addCard(project, todo, named("todo ", i), (i * 7) % 5);  // ties at each position
    addCard(project, doing, named("doing ", i), 11 - i);
    addCard(project, done, named("done ", i), i % 2);
  }
  addCard(project, broken, "readable", 0);
  addCard(project, twice, "readable too", 0);
  addCard(other, theirs, "not on this board", 0);
  // A card of this board's column that names another project is still its column's.
  addCard(other, doing, "stray", 3);
  // A card that does not decode spoils its column only.
  addRaw("cards", Document()
                      .add("column_id", broken)
                      .add("project_id", project)
                      .add("title", int64_t{12})
                      .add("position", 1));
  // A card whose column_id is a list of two of the board's columns is found by the
  // query of each, and decodes in neither.
  database::Array both;
  both.push(twice).push(empty);
  addRaw("cards", Document()
                      .add("column_id", both)
                      .add("project_id", project)
                      .add("title", "listed twice")
                      .add("position", 2));

  const std::string got = board(project);
  EXPECT_EQ(got, perColumnBoard(project));
  EXPECT_NE(got.find("\"stray\""), std::string::npos);
  EXPECT_EQ(got.find("not on this board"), std::string::npos);
  EXPECT_EQ(got.find("\"readable\""), std::string::npos);
  EXPECT_EQ(got.find("readable too"), std::string::npos);
  // Ties in the order the cards were made.
  EXPECT_LT(got.find("\"todo 0\""), got.find("\"todo 5\""));
  EXPECT_LT(got.find("\"todo 5\""), got.find("\"todo 10\""));
}

TEST_F(BoardReadTest, ManyColumnsAndAFullColumn) {
  const ObjectId project = ObjectId::generate();
  for (int c = 0; c < 30; ++c) {
    const ObjectId col = addColumn(project, named("c", c), 30 - c);
    for (int i = 0; i < 5; ++i) addCard(project, col, "card", i);
  }
  const ObjectId full = addColumn(project, "full", 0);
  for (int i = 0; i < 300; ++i) addCard(project, full, named("f", i), (i * 37) % 300);
  const ObjectId ties = addColumn(project, "ties", 31);
  for (int i = 0; i < 100; ++i) addCard(project, ties, named("t", i), i % 3);
  EXPECT_EQ(board(project), perColumnBoard(project));
}

TEST_F(BoardReadTest, AColumnsQueryThatCannotStartIsAFailure) {
  auto r = handlers::readBoard(Deadline(std::chrono::milliseconds(0)), ObjectId::generate());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status.code(), database::Code::kDeadline);
}

}  // namespace
