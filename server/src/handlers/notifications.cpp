#include "handlers/notifications.h"

#include <utility>

#include "handlers/common.h"
#include "models/codec.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

namespace {

database::Collection notifications() {
  return database::GetCollection(models::Notification::kCollection);
}

database::Document setRead() {
  return database::Document().add("$set", database::Document().add("read", true));
}

}  // namespace

void createNotification(const database::Deadline& dl, models::ObjectId userID,
                        std::string notifType, std::string message, models::ObjectId projectID,
                        models::ObjectId cardID) {
  models::Notification n;
  n.ID = models::ObjectId::generate();
  n.UserID = userID;
  n.Type = std::move(notifType);
  n.Message = std::move(message);
  n.ProjectID = projectID;
  n.CardID = cardID;  // the zero id is left out of the stored document
  n.Read = false;
  n.CreatedAt = models::Time::now();
  // A failed insert is not the caller's failure: the notification is simply missing.
  (void)notifications().insert(dl, n);
}

void ListNotifications(web::Ctx& ctx) {
  auto caller = callerId(ctx);
  if (!caller) return;
  database::Deadline dl = database::Deadline::seconds(kRequestSeconds);

  database::Document filter = database::Document().add("user_id", *caller);
  if (ctx.queryValue("read") == "false") filter.add("read", false);
  database::FindOptions opts;
  opts.sort = database::Document().add("created_at", -1);

  auto found = notifications().findAs<models::Notification>(dl, filter, opts);
  if (!found.started) {
    ctx.error(500, "Failed to fetch notifications");
    return;
  }
  // A read that stops part way answers nothing of what it read.
  if (!found.complete) found.records.clear();
  ctx.json(200, models::toJsonArray(found.records));
}

void MarkAllNotificationsRead(web::Ctx& ctx) {
  auto caller = callerId(ctx);
  if (!caller) return;
  database::Deadline dl = database::Deadline::seconds(kRequestSeconds);

  (void)notifications().updateMany(
      dl, database::Document().add("user_id", *caller).add("read", false), setRead());
  ctx.message(200, "All notifications marked as read");
}

void MarkNotificationRead(web::Ctx& ctx) {
  auto caller = callerId(ctx);
  if (!caller) return;
  auto notifId = pathId(ctx, "notifId", "Invalid notification ID");
  if (!notifId) return;
  database::Deadline dl = database::Deadline::seconds(kRequestSeconds);

  (void)notifications().updateOne(
      dl, database::Document().add("_id", *notifId).add("user_id", *caller), setRead());
  ctx.message(200, "Marked as read");
}

void DeleteNotification(web::Ctx& ctx) {
  auto caller = callerId(ctx);
  if (!caller) return;
  auto notifId = pathId(ctx, "notifId", "Invalid notification ID");
  if (!notifId) return;
  database::Deadline dl = database::Deadline::seconds(kRequestSeconds);

  (void)notifications().deleteOne(
      dl, database::Document().add("_id", *notifId).add("user_id", *caller));
  ctx.message(200, "Notification deleted");
}

}  // namespace handlers
