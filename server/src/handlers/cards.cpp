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
#include "models/due_day.h"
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

// The users to notify of an assignment, one per entry in the order of the entries
// (an entry listed twice counts twice): the user whose e-mail is the entry, unless
// there is none or it is the caller. A failed look-up answers 503 with failText.
std::vector<ObjectId> assigneesToNotify(Request& r, const std::vector<std::string>& entries,
                                        std::string_view failText) {
  std::vector<ObjectId> users;
  for (const std::string& email : entries) {
    const auto user = r.findOne<User>(where(&User::Email, email), failText);
    if (user && user->ID != r.me()) users.push_back(user->ID);
  }
  return users;
}

// Tells each user of the assignment to the card. A failure answers 503 with
// failText and takes back the notifications made: the route's write then failed
// as a whole. Whether all were made.
bool notifyAssignees(Request& r, const std::vector<ObjectId>& users, const Card& card,
                     std::string_view failText) {
  std::vector<ObjectId> made;
  for (const ObjectId& user : users) {
    const auto n =
        createNotification(r, user, kAssign, assignMessage(card.Title), card.ProjectID, card.ID);
    if (!r.check(n.status, failText)) {
      for (const ObjectId& id : made) r.retract<models::Notification>(id);
      return false;
    }
    made.push_back(n.value);
  }
  return true;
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

  // The column must be one of this project's.
  constexpr std::string_view kFailed = "Failed to create card";
  const bool column = r.findOne<BoardColumn>(columnOf(projectId, columnId), kFailed).has_value();
  if (r.failed()) return;
  if (!column) return ctx.error(400, "Invalid column ID");
  // Appended to the column.
  const int64_t count = r.count<Card>(where(&Card::ColumnID, columnId), kFailed);
  if (r.failed()) return;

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
  card.Position = count;
  card.CreatedBy = me;
  card.CreatedAt = models::Time::now();
  card.UpdatedAt = card.CreatedAt;

  // The card, then its assignees' notifications; should one of those fail, the
  // card and the others are taken back: the creation failed as a whole.
  const std::vector<ObjectId> notified = assigneesToNotify(r, *card.Assignees, kFailed);
  r.holdBoard(projectId, kFailed);
  if (!r.insert(card, kFailed)) return;
  if (!notifyAssignees(r, notified, card, kFailed)) return r.retract<Card>(card.ID);
  r.changed(live::Kind::kCardCreated, projectId);
  ctx.json(201, models::toJson(card));
}

void UpdateCard(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId cardId = r.pathId("cardId", "Invalid card ID");
  const Card before = r.mustFind<Card>(cardId, "Card not found", "Failed to update card");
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
    // The day key goes with the date (models/due_day.h), in the same write.
    const char* key = models::storeKey(&Card::DueDate);
    if (due.DueDate.empty()) {
      fields.addNull(key);
      fields.addNull(models::kDueDayKey);
    } else if (auto date = parseDueDate(due.DueDate)) {
      fields.add(key, *date);
      models::DueDay::day(models::dueDayOf(date->millis()))
          .append(fields.get(), models::kDueDayKey);
    }
    // Any other text keeps the card's due date.
  }

  // New assignees are told before the update, of the card as it will be, so that
  // a failure of either leaves neither: the notifications are taken back when the
  // update fails, and nothing is updated when a notification fails. Assignees that
  // stay or are removed are not told.
  constexpr UpdateTexts kTexts{.notFound = "Card not found", .failed = "Failed to update card"};
  std::vector<ObjectId> notified;
  r.holdBoard(before.ProjectID, kTexts.failed);
  if (patch.given(&Card::Assignees)) {
    const std::vector<std::string>& previous =
        before.Assignees.value_or(std::vector<std::string>{});
    const std::unordered_set<std::string> had(previous.begin(), previous.end());
    std::vector<std::string> added;
    for (const std::string& email : *patch.record().Assignees) {
      if (!had.contains(email)) added.push_back(email);
    }
    Card named = before;
    if (patch.given(&Card::Title)) named.Title = patch.record().Title;
    const std::vector<ObjectId> users = assigneesToNotify(r, added, kTexts.failed);
    if (r.failed()) return;
    for (const ObjectId& user : users) {
      const auto n = createNotification(r, user, kAssign, assignMessage(named.Title),
                                        named.ProjectID, named.ID);
      if (!r.check(n.status, kTexts.failed)) break;
      notified.push_back(n.value);
    }
  }
  const Card after = r.setAndReload<Card>(cardId, std::move(fields), kTexts);
  if (r.failed()) {
    for (const ObjectId& id : notified) r.retract<models::Notification>(id);
    return;
  }
  r.changed(live::Kind::kCardUpdated, before.ProjectID);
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
  constexpr UpdateTexts kTexts{.notFound = "Card not found", .failed = "Failed to move card"};
  const Card card = r.mustFind<Card>(cardId, kTexts.notFound, kTexts.failed);
  r.projectRole(card.ProjectID, RoleEditor, "Insufficient permissions");
  if (r.failed()) return;

  // Only a column of the card's own project.
  const bool column =
      r.findOne<BoardColumn>(columnOf(card.ProjectID, *target), kTexts.failed).has_value();
  if (r.failed()) return;
  if (!column) return ctx.error(400, "Invalid column_id");

  // The card's neighbours in both columns keep their positions.
  r.holdBoard(card.ProjectID, kTexts.failed);
  const Card moved = r.setAndReload<Card>(
      cardId, Fields<Card>().add(&Card::ColumnID, *target).add(&Card::Position, body.Position),
      kTexts);
  r.changed(live::Kind::kCardMoved, card.ProjectID);
  if (r.failed()) return;
  ctx.json(200, models::toJson(moved));
}

void DeleteCard(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId cardId = r.pathId("cardId", "Invalid card ID");
  constexpr std::string_view kNotFound = "Card not found";
  const Card card = r.mustFind<Card>(cardId, kNotFound, "Failed to delete card");
  r.projectRole(card.ProjectID, RoleEditor, "Insufficient permissions");
  // Notifications that point to the card stay in their inboxes.
  r.holdBoard(card.ProjectID, "Failed to delete card");
  r.deleteFound<Card>(cardId, kNotFound, "Failed to delete card");
  r.removed(live::Kind::kCardDeleted, card.ProjectID, cardId);
  if (r.failed()) return;
  ctx.message(200, "Card deleted");
}

}  // namespace handlers
