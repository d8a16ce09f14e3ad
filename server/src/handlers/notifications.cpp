#include "handlers/notifications.h"

#include <utility>

#include "database/records.h"
#include "handlers/kit.h"
#include "models/codec.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

using database::Document;
using database::Fields;
using database::Records;
using database::where;
using models::Notification;
using models::ObjectId;

namespace {

Fields<Notification> markRead() {
  return Fields<Notification>().add(&Notification::Read, true);
}

}  // namespace

void createNotification(const database::Deadline& dl, ObjectId userID, std::string notifType,
                        std::string message, ObjectId projectID, ObjectId cardID,
                        models::Time createdAt) {
  Notification n;
  n.ID = ObjectId::generate();
  n.UserID = userID;
  n.Type = std::move(notifType);
  n.Message = std::move(message);
  n.ProjectID = projectID;
  n.CardID = cardID;  // the zero id is left out of the stored document
  n.Read = false;
  n.CreatedAt = createdAt;
  // A failed insert is not the caller's failure: the notification is simply missing.
  (void)Records<Notification>().insert(dl, n);
}

void ListNotifications(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  if (r.failed()) return;

  auto filter = where(&Notification::UserID, me);
  if (ctx.queryValue("read") == "false") filter.add(&Notification::Read, false);
  database::FindOptions opts;
  opts.sort = Fields<Notification>().add(&Notification::CreatedAt, -1);

  auto found = Records<Notification>().find(r.dl(), filter, opts);
  if (!r.check(database::started(found), "Failed to fetch notifications")) return;
  // A read that stops part way answers nothing of what it read.
  if (!found.ok()) found.value.clear();
  ctx.json(200, models::toJsonArray(found.value));
}

void MarkAllNotificationsRead(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  if (r.failed()) return;

  (void)Records<Notification>().updateMany(
      r.dl(), where(&Notification::UserID, me).add(&Notification::Read, false),
      Document().add("$set", markRead()));
  ctx.message(200, "All notifications marked as read");
}

void MarkNotificationRead(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const ObjectId notifId = r.pathId("notifId", "Invalid notification ID");
  if (r.failed()) return;

  (void)Records<Notification>().set(
      r.dl(), where(&Notification::ID, notifId).add(&Notification::UserID, me), markRead());
  ctx.message(200, "Marked as read");
}

void DeleteNotification(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const ObjectId notifId = r.pathId("notifId", "Invalid notification ID");
  if (r.failed()) return;

  (void)Records<Notification>().deleteOne(
      r.dl(), where(&Notification::ID, notifId).add(&Notification::UserID, me));
  ctx.message(200, "Notification deleted");
}

void notificationRoutes(Groups& g) {
  // "" is the group's root path, /api/notifications.
  g.notifications.get("", {ListNotifications});
  g.notifications.put("/read-all", {MarkAllNotificationsRead});
  g.notifications.put("/:notifId/read", {MarkNotificationRead});
  g.notifications.del("/:notifId", {DeleteNotification});
}

}  // namespace handlers
