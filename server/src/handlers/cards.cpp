#include "handlers/cards.h"

#include <array>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "handlers/boards.h"
#include "handlers/kit.h"
#include "handlers/notifications.h"
#include "models/codec.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

using database::Document;
using database::Fields;
using database::Patch;
using database::present;
using database::Records;
using database::where;
using models::BoardColumn;
using models::Card;
using models::ObjectId;
using models::User;

namespace {

constexpr const char* kAssign = "assign";
constexpr const char* kDefaultPriority = "Medium";
constexpr const char* kDefaultColor = "neutral";

struct CreateCardBody {
  std::string Title;
  std::string Description;
  std::string Priority;
  std::string Color;
  std::string DueDate;
  std::optional<std::vector<std::string>> Assignees;
  std::optional<std::vector<models::Subtask>> Subtasks;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&CreateCardBody::Title, "title"),
        models::bodyField(&CreateCardBody::Description, "description"),
        models::bodyField(&CreateCardBody::Priority, "priority"),
        models::bodyField(&CreateCardBody::Color, "color"),
        models::bodyField(&CreateCardBody::DueDate, "due_date"),
        models::bodyField(&CreateCardBody::Assignees, "assignees"),
        models::bodyField(&CreateCardBody::Subtasks, "subtasks"),
    };
    return t;
  }
};

// The due date of an edit, as the text the client sent: the card's own due_date is
// a time, which a calendar-day text does not bind to.
struct DueDateBody {
  std::string DueDate;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&DueDateBody::DueDate, "due_date"),
    };
    return t;
  }
};

struct MoveCardBody {
  std::string ColumnID;
  int64_t Position = 0;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&MoveCardBody::ColumnID, "column_id"),
        models::bodyField(&MoveCardBody::Position, "position"),
    };
    return t;
  }
};

std::string assignMessage(const std::string& title) {
  return "You have been assigned to the task \"" + title + "\"";
}

// Notifies the user whose e-mail is the entry, unless there is none or it is the
// caller. A failed look-up skips the entry.
void notifyAssignee(const database::Deadline& dl, const ObjectId& caller, const std::string& email,
                    const Card& card) {
  const auto user = Records<User>().findOne(dl, where(&User::Email, email));
  if (!user.ok() || user.value.ID == caller) return;
  createNotification(dl, user.value.ID, kAssign, assignMessage(card.Title), card.ProjectID,
                     card.ID);
}

}  // namespace

std::optional<models::Time> parseDueDate(std::string_view text) {
  // The RFC 3339 reader checks the digits, the hyphens and the calendar day.
  if (text.size() != 10) return std::nullopt;
  return models::Time::parseRfc3339(std::string(text) + "T00:00:00Z");
}

void CreateCard(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  const ObjectId columnId = r.pathId("columnId", "Invalid column ID");
  const auto body = r.body<CreateCardBody>("Invalid request body");
  r.require(!body.Title.empty(), 400, "Title is required");
  r.projectRole(projectId, RoleEditor, "Insufficient permissions");
  if (r.failed()) return;

  // The column must be one of this project's; a failed look-up counts as none.
  const auto column = Records<BoardColumn>().findOne(r.dl(), columnOf(projectId, columnId));
  if (!column.ok()) return ctx.error(400, "Invalid column ID");

  // Appended to the column; a failed count appends at 0.
  const auto count = Records<Card>().count(r.dl(), where(&Card::ColumnID, columnId));

  Card card;
  card.ID = ObjectId::generate();
  card.ColumnID = columnId;
  card.ProjectID = projectId;
  card.Title = body.Title;
  card.Description = body.Description;
  card.Priority = body.Priority.empty() ? kDefaultPriority : body.Priority;
  card.Color = body.Color.empty() ? kDefaultColor : body.Color;
  // A due date that is no calendar day is left out, silently.
  if (!body.DueDate.empty()) card.DueDate = parseDueDate(body.DueDate);
  card.Assignees = body.Assignees.value_or(std::vector<std::string>{});
  card.Subtasks = body.Subtasks.value_or(std::vector<models::Subtask>{});
  card.Position = count.ok() ? count.value : 0;
  card.CreatedBy = me;
  card.CreatedAt = models::Time::now();
  card.UpdatedAt = card.CreatedAt;
  (void)Records<Card>().insert(r.dl(), card);

  for (const std::string& email : *card.Assignees) notifyAssignee(r.dl(), me, email, card);
  ctx.json(201, models::toJson(card));
}

void UpdateCard(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const ObjectId cardId = r.pathId("cardId", "Invalid card ID");
  const Card before = r.mustFind<Card>(cardId, "Card not found");
  r.projectRole(before.ProjectID, RoleEditor, "Insufficient permissions");
  if (r.failed()) return;

  // Each key counts when it arrived with a value, also "" or []. An unreadable body
  // gives nothing: only updated_at moves.
  Patch<Card> patch{present(&Card::Title), present(&Card::Description), present(&Card::Priority),
                    present(&Card::Color), present(&Card::Assignees),   present(&Card::Subtasks)};
  DueDateBody due;
  std::array<models::Arrival, 1> dueArrival{};
  if (!r.bindIfReadable(patch) || !ctx.bind(due, models::kAllFields, dueArrival.data())) {
    patch.clear();
    dueArrival.fill(models::Arrival::kAbsent);
  }

  Document fields = patch.set();
  if (dueArrival[0] == models::Arrival::kPresent) {
    const char* key = models::storeKey(&Card::DueDate);
    if (due.DueDate.empty()) {
      fields.addNull(key);
    } else if (auto date = parseDueDate(due.DueDate)) {
      fields.add(key, *date);
    }
    // Any other text keeps the card's due date.
  }

  const auto done = Records<Card>().setAndReload(r.dl(), cardId, std::move(fields));
  // A failed read-back answers the empty card.
  const Card& after = done.record.value;

  if (patch.given(&Card::Assignees)) {
    // Notifications name the card as stored now. Should the read-back have failed,
    // they name it by its id and project, which an edit does not change, and by
    // the title the edit leaves.
    Card named = after;
    if (!done.record.ok()) {
      named = before;
      if (patch.given(&Card::Title)) named.Title = patch.record().Title;
    }
    const std::vector<std::string>& previous =
        before.Assignees.value_or(std::vector<std::string>{});
    const std::unordered_set<std::string> had(previous.begin(), previous.end());
    for (const std::string& email : *patch.record().Assignees) {
      if (!had.contains(email)) notifyAssignee(r.dl(), me, email, named);
    }
  }
  ctx.json(200, models::toJson(after));
}

void MoveCard(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId cardId = r.pathId("cardId", "Invalid card ID");
  const auto body = r.body<MoveCardBody>("column_id is required");
  r.require(!body.ColumnID.empty(), 400, "column_id is required");
  const auto target = r.failed() ? std::optional<ObjectId>{} : ObjectId::parse(body.ColumnID);
  r.require(target.has_value(), 400, "Invalid column_id");
  const Card card = r.mustFind<Card>(cardId, "Card not found");
  r.projectRole(card.ProjectID, RoleEditor, "Insufficient permissions");
  if (r.failed()) return;

  // Only a column of the card's own project; a failed look-up counts as none.
  const auto column = Records<BoardColumn>().findOne(r.dl(), columnOf(card.ProjectID, *target));
  if (!column.ok()) return ctx.error(400, "Invalid column_id");

  // The card's neighbours in both columns keep their positions.
  const Card moved = r.setAndReload<Card>(
      cardId, Fields<Card>().add(&Card::ColumnID, *target).add(&Card::Position, body.Position));
  ctx.json(200, models::toJson(moved));
}

void DeleteCard(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId cardId = r.pathId("cardId", "Invalid card ID");
  const Card card = r.mustFind<Card>(cardId, "Card not found");
  r.projectRole(card.ProjectID, RoleEditor, "Insufficient permissions");
  if (r.failed()) return;

  // Notifications that point to the card stay in their inboxes.
  (void)Records<Card>().deleteOne(r.dl(), database::byId(cardId));
  ctx.message(200, "Card deleted");
}

}  // namespace handlers
