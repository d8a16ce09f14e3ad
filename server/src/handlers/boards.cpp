#include "handlers/boards.h"

#include <bson/bson.h>

#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The columns a stored card names by its column_id, as positions in the board's
// list: one for an ObjectId, each listed one for an array of them (a filter on one
// id matches an array that holds it).
std::vector<size_t> columnsNamedBy(const bson_t* card,
                                   const std::unordered_map<ObjectId, size_t>& at) {
  std::vector<size_t> out;
  auto add = [&](const bson_iter_t* it) {
    if (!BSON_ITER_HOLDS_OID(it)) return;
    ObjectId id;
    std::memcpy(id.bytes.data(), bson_iter_oid(it)->bytes, id.bytes.size());
    if (auto found = at.find(id); found != at.end()) out.push_back(found->second);
  };
  bson_iter_t it;
  if (!bson_iter_init_find(&it, card, models::storeKey(&Card::ColumnID))) return out;
  if (BSON_ITER_HOLDS_ARRAY(&it)) {
    bson_iter_t el;
    if (bson_iter_recurse(&it, &el)) {
      while (bson_iter_next(&el)) add(&el);
    }
  } else {
    add(&it);
  }
  return out;
}

// The cards of each column, in the order of columns. One query for all of them,
// sorted by position and age, grouped in memory: each column keeps the order its
// own query would give. A card that does not decode leaves the columns it names
// without cards, as a per-column read would stop at it; a failed query leaves
// every column without cards.
std::vector<std::vector<Card>> cardsOf(const database::Deadline& dl,
                                       const std::vector<BoardColumn>& columns) {
  std::vector<std::vector<Card>> cards(columns.size());
  if (columns.empty()) return cards;

  std::unordered_map<ObjectId, size_t> at;
  database::Array ids;
  for (size_t i = 0; i < columns.size(); ++i) {
    at.emplace(columns[i].ID, i);
    ids.push(columns[i].ID);
  }
  const auto found =
      database::GetCollection(Card::kCollection)
          .find(dl, where(&Card::ColumnID, Document().add("$in", ids)), byPositionThenAge());
  if (!found.ok()) return cards;

  std::vector<bool> unreadable(columns.size(), false);
  for (const Document& doc : found.value) {
    const std::vector<size_t> named = columnsNamedBy(doc.get(), at);
    Card card;
    const bool decoded = models::fromBson(doc.get(), card);
    if (decoded && named.size() == 1) {
      cards[named.front()].push_back(std::move(card));
      continue;
    }
    for (size_t i : named) unreadable[i] = true;
  }
  for (size_t i = 0; i < cards.size(); ++i) {
    if (unreadable[i]) cards[i].clear();
  }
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
