#include "handlers/boards.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "database/fanout.h"
#include "handlers/cards.h"
#include "handlers/kit.h"
#include "json/writer.h"
#include "models/codec.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

using database::Document;
using database::Fields;
using database::nonEmpty;
using database::Patch;
using database::present;
using database::Records;
using database::Result;
using database::where;
using models::BoardColumn;
using models::Card;
using models::ObjectId;

namespace {

struct TitleBody {
  std::string Title;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&TitleBody::Title, "title"),
    };
    return t;
  }
};

database::FindOptions byPosition() {
  database::FindOptions opts;
  opts.sort = Document().add("position", 1);
  return opts;
}

// Cards with equal positions come in the order they were made: the store's own
// order of ties is no order at all (it can change with the set of documents a
// query reads), and a board read would otherwise shuffle them.
database::FindOptions byPositionThenAge() {
  database::FindOptions opts;
  opts.sort = Document().add("position", 1).add("_id", 1);
  return opts;
}

// The cards of each column, in the order of columns: one query per column, on the
// column's id alone, each sorted by position and age, the queries side by side.
// Each is answered from the store's index of column_id whatever the number of other
// cards. A column whose query fails, or meets a card that does not decode, is listed
// without cards.
std::vector<std::vector<Card>> cardsOf(const database::Deadline& dl,
                                       const std::vector<BoardColumn>& columns) {
  std::vector<std::vector<Card>> cards(columns.size());
  const Records<Card> all;
  database::eachAtOnce(columns.size(), [&](size_t i) {
    auto found = all.find(dl, where(&Card::ColumnID, columns[i].ID), byPositionThenAge());
    if (found.ok()) cards[i] = std::move(found.value);
  });
  return cards;
}

}  // namespace

Fields<BoardColumn> columnOf(const ObjectId& projectId, const ObjectId& columnId) {
  return where(&BoardColumn::ID, columnId).add(&BoardColumn::ProjectID, projectId);
}

Result<std::string> readBoard(const database::Deadline& dl, const ObjectId& projectId) {
  auto columns =
      Records<BoardColumn>().find(dl, where(&BoardColumn::ProjectID, projectId), byPosition());
  if (!database::started(columns)) return {std::move(columns.status), {}};
  // A read that stops part way lists no columns.
  if (!columns.ok()) columns.value.clear();
  const std::vector<std::vector<Card>> cards = cardsOf(dl, columns.value);

  // Each column is its record's keys followed by "cards"; the board's own two keys
  // are in ascending order.
  json::Writer w;
  w.beginObject();
  w.key("columns").beginArray();
  for (size_t i = 0; i < columns.value.size(); ++i) {
    w.beginObject();
    models::writeMembers(w, columns.value[i]);
    w.key("cards").beginArray();
    for (const Card& card : cards[i]) models::writeJson(w, card);
    w.endArray();
    w.endObject();
  }
  w.endArray();
  w.key("project_id").string(projectId.hex());
  w.endObject();
  return {{}, w.take()};
}

void GetBoard(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  r.projectMember(projectId, "Access denied");
  if (r.failed()) return;

  auto board = readBoard(r.dl(), projectId);
  if (!r.check(board.status, "Failed to fetch columns")) return;
  ctx.json(200, std::move(board.value));
}

void CreateColumn(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  // The title is checked before the role: a blank title is still a title.
  const auto body = r.body<TitleBody>("Title is required");
  r.require(!body.Title.empty(), 400, "Title is required");
  r.projectRole(projectId, RoleEditor, "Insufficient permissions");
  if (r.failed()) return;

  // A failed count appends at 0. Two creations at once can get the same position.
  const auto count =
      Records<BoardColumn>().count(r.dl(), where(&BoardColumn::ProjectID, projectId));

  BoardColumn col;
  col.ID = ObjectId::generate();
  col.ProjectID = projectId;
  col.Title = body.Title;
  col.Position = count.ok() ? count.value : 0;
  col.CreatedAt = models::Time::now();
  col.UpdatedAt = col.CreatedAt;
  (void)Records<BoardColumn>().insert(r.dl(), col);
  ctx.json(201, models::toJson(col));
}

void UpdateColumn(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  const ObjectId columnId = r.pathId("columnId", "Invalid column ID");
  // An unreadable body, like an empty title, renames nothing; updated_at still moves.
  Patch<BoardColumn> patch{nonEmpty(&BoardColumn::Title)};
  r.bindIfReadable(patch);
  r.projectRole(projectId, RoleEditor, "Insufficient permissions");
  if (r.failed()) return;

  const Records<BoardColumn> columns;
  (void)columns.setStamped(r.dl(), columnOf(projectId, columnId), patch.set());
  // A column of another project, or none, answers the all-zero column.
  auto stored = columns.findOne(r.dl(), columnOf(projectId, columnId));
  if (!stored.ok()) stored.value = BoardColumn{};
  ctx.json(200, models::toJson(stored.value));
}

void ReorderColumn(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  const ObjectId columnId = r.pathId("columnId", "Invalid column ID");
  // A missing or unreadable position is 0.
  Patch<BoardColumn> patch{present(&BoardColumn::Position)};
  r.bindIfReadable(patch);
  r.projectRole(projectId, RoleEditor, "Insufficient permissions");
  if (r.failed()) return;

  const int64_t position = patch.record().Position;
  // Only this column moves: the client sends the positions it wants.
  (void)Records<BoardColumn>().setStamped(
      r.dl(), columnOf(projectId, columnId),
      Fields<BoardColumn>().add(&BoardColumn::Position, position));
  ctx.json(200, json::object({
                    {"id", json::str(columnId.hex())},
                    {"position", json::integer(position)},
                }));
}

void DeleteColumn(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  const ObjectId columnId = r.pathId("columnId", "Invalid column ID");
  r.projectRole(projectId, RoleAdmin, "Insufficient permissions");
  if (r.failed()) return;

  // The column's cards go with it; the other columns keep their positions.
  (void)Records<BoardColumn>().deleteOne(r.dl(), columnOf(projectId, columnId));
  (void)Records<Card>().deleteMany(
      r.dl(), where(&Card::ColumnID, columnId).add(&Card::ProjectID, projectId));
  ctx.message(200, "Column deleted");
}

void boardRoutes(Groups& g) {
  g.projects.get("/:projectId/board", {GetBoard});
  g.projects.post("/:projectId/columns", {CreateColumn});
  g.projects.put("/:projectId/columns/:columnId", {UpdateColumn});
  g.projects.put("/:projectId/columns/:columnId/position", {ReorderColumn});
  g.projects.del("/:projectId/columns/:columnId", {DeleteColumn});
  g.projects.post("/:projectId/columns/:columnId/cards", {CreateCard});
  g.cards.put("/:cardId", {UpdateCard});
  g.cards.put("/:cardId/move", {MoveCard});
  g.cards.del("/:cardId", {DeleteCard});
}

}  // namespace handlers
