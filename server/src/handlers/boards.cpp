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
// cards. A card that does not decode leaves its column without cards; a query that
// fails, also after some cards, is a failure: a board without its cards is no board.
Result<std::vector<std::vector<Card>>> cardsOf(const database::Deadline& dl,
                                               const std::vector<BoardColumn>& columns) {
  std::vector<Result<std::vector<Card>>> found(columns.size());
  const Records<Card> all;
  database::eachAtOnce(columns.size(), [&](size_t i) {
    found[i] = all.find(dl, where(&Card::ColumnID, columns[i].ID), byPositionThenAge());
  });
  Result<std::vector<std::vector<Card>>> out;
  out.value.resize(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    if (found[i].ok()) {
      out.value[i] = std::move(found[i].value);
    } else if (!found[i].status.isUndecodable()) {
      return {std::move(found[i].status), {}};
    }
  }
  return out;
}

}  // namespace

Fields<BoardColumn> columnOf(const ObjectId& projectId, const ObjectId& columnId) {
  return where(&BoardColumn::ID, columnId).add(&BoardColumn::ProjectID, projectId);
}

Result<std::string> readBoard(const database::Deadline& dl, const ObjectId& projectId,
                              std::string_view* failText) {
  auto columns =
      Records<BoardColumn>().find(dl, where(&BoardColumn::ProjectID, projectId), byPosition());
  if (failText) *failText = "Failed to fetch columns";
  if (columns.status.isStoreFailure()) return {std::move(columns.status), {}};
  // A column that does not decode: no columns are listed.
  if (!columns.ok()) columns.value.clear();
  auto found = cardsOf(dl, columns.value);
  if (failText) *failText = "Failed to fetch cards";
  if (!found.ok()) return {std::move(found.status), {}};
  const std::vector<std::vector<Card>>& cards = found.value;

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

  std::string_view failText;
  auto board = readBoard(r.dl(), projectId, &failText);
  if (!r.check(board.status, failText)) return;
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

  // Appended: two creations at once can get the same position.
  constexpr std::string_view kFailed = "Failed to create column";
  const int64_t count = r.count<BoardColumn>(where(&BoardColumn::ProjectID, projectId), kFailed);

  BoardColumn col;
  col.ID = ObjectId::generate();
  col.ProjectID = projectId;
  col.Title = body.Title;
  col.Position = count;
  col.CreatedAt = models::Time::now();
  col.UpdatedAt = col.CreatedAt;
  r.holdBoard(projectId, kFailed);
  if (!r.insert(col, kFailed)) return;
  r.changed(live::Kind::kColumnCreated, projectId);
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

  // A column of another project, or none, is not found.
  constexpr UpdateTexts kTexts{.notFound = "Column not found", .failed = "Failed to update column"};
  r.holdBoard(projectId, kTexts.failed);
  const BoardColumn stored =
      r.setAndReloadOne<BoardColumn>(columnOf(projectId, columnId), patch.set(), kTexts);
  r.changed(live::Kind::kColumnUpdated, projectId);
  if (r.failed()) return;
  ctx.json(200, models::toJson(stored));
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
  // Only this column moves: the client sends the positions it wants. No match is
  // no failure, and no change for others to see.
  constexpr std::string_view kFailed = "Failed to move column";
  r.holdBoard(projectId, kFailed);
  const auto matched = r.setStamped<BoardColumn>(
      columnOf(projectId, columnId), Fields<BoardColumn>().add(&BoardColumn::Position, position),
      kFailed);
  if (r.failed()) return;
  if (*matched > 0) r.changed(live::Kind::kColumnReordered, projectId);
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

  // The column's cards go with it, first: should the column then stay (503), a
  // second deletion finishes the work, and no card is left without its column. The
  // other columns keep their positions; no match is no failure.
  constexpr std::string_view kFailed = "Failed to delete column";
  r.holdBoard(projectId, kFailed);
  r.deleteMany<Card>(where(&Card::ColumnID, columnId).add(&Card::ProjectID, projectId), kFailed);
  const auto deleted = r.deleteOne<BoardColumn>(columnOf(projectId, columnId), kFailed);
  if (r.failed()) return;
  // Its cards go with it on the subscribers' boards too.
  if (*deleted > 0) r.removed(live::Kind::kColumnDeleted, projectId, columnId);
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
