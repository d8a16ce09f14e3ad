/*
 * Stores inbox entries and serves the caller's list, read marks and deletions. Both
 * createNotification overloads build the record with the same helper and insert it, but differ in
 * when the event sockets hear of it: one publishes right after the insert, the other hands the
 * record to the Request. The route handlers take the caller from a Request and stop as soon as it
 * reports a failure, so the success answer is written last.
 */
#include "handlers/notifications.h"

#include <utility>

#include "database/records.h"
#include "handlers/kit.h"
#include "handlers/live.h"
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

namespace {

// The id is made here, before the insert, so the same record can be stored, announced and its id
// returned without reading it back.
Notification unread(ObjectId userID, std::string notifType, std::string message, ObjectId projectID,
                    ObjectId cardID, models::Time createdAt) {
  Notification n;
  n.ID = ObjectId::generate();
  n.UserID = userID;
  n.Type = std::move(notifType);
  n.Message = std::move(message);
  n.ProjectID = projectID;
  n.CardID = cardID;  // the zero id is left out of the stored document
  n.Read = false;
  n.CreatedAt = createdAt;
  return n;
}

}  // namespace

database::Result<ObjectId> createNotification(const database::Deadline& dl, ObjectId userID,
                                              std::string notifType, std::string message,
                                              ObjectId projectID, ObjectId cardID,
                                              models::Time createdAt) {
  const Notification n =
      unread(userID, std::move(notifType), std::move(message), projectID, cardID, createdAt);
  database::Status stored = Records<Notification>().insert(dl, n);
  if (stored.ok()) live::publish(live::notificationEvent(n));
  // The id is filled in even when the insert failed, so a caller has to look at the status first.
  return {std::move(stored), n.ID};
}

database::Result<ObjectId> createNotification(Request& r, ObjectId userID, std::string notifType,
                                              std::string message, ObjectId projectID,
                                              ObjectId cardID) {
  const Notification n = unread(userID, std::move(notifType), std::move(message), projectID, cardID,
                                models::Time::now());
  database::Status stored = Records<Notification>().insert(r.dl(), n);
  // Not published directly: a later step of the request may still fail and take the notification
  // back.
  if (stored.ok()) r.notified(n);
  return {std::move(stored), n.ID};
}

void ListNotifications(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  if (r.failed()) return;

  auto filter = where(&Notification::UserID, me);
  // Only the exact text "false" narrows the list; ?read=true, like no parameter, lists read and
  // unread alike.
  if (ctx.queryValue("read") == "false") filter.add(&Notification::Read, false);
  database::FindOptions opts;
  // Descending by creation time, so the newest comes first.
  opts.sort = Fields<Notification>().add(&Notification::CreatedAt, -1);

  auto found = r.find<Notification>(filter, "Failed to fetch notifications", opts);
  if (r.failed()) return;
  // A notification that does not decode: nothing of what was read is answered.
  if (!found.ok()) found.value.clear();
  ctx.json(200, models::toJsonArray(found.value));
}

void MarkAllNotificationsRead(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  if (r.failed()) return;

  r.updateMany<Notification>(where(&Notification::UserID, me).add(&Notification::Read, false),
                             Document().add("$set", markRead()),
                             "Failed to mark notifications as read");
  if (r.failed()) return;
  ctx.message(200, "All notifications marked as read");
}

void MarkNotificationRead(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const ObjectId notifId = r.pathId("notifId", "Invalid notification ID");
  // One check covers both the caller and the path id; neither may be used before it.
  if (r.failed()) return;

  // Both conditions must hold in the same write: another user's notification id matches nothing
  // and is left as it was.
  r.set<Notification>(where(&Notification::ID, notifId).add(&Notification::UserID, me), markRead(),
                      "Failed to mark notification as read");
  if (r.failed()) return;
  ctx.message(200, "Marked as read");
}

void DeleteNotification(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const ObjectId notifId = r.pathId("notifId", "Invalid notification ID");
  if (r.failed()) return;

  // A repeated delete matches nothing and still gets the same answer.
  r.deleteOne<Notification>(where(&Notification::ID, notifId).add(&Notification::UserID, me),
                            "Failed to delete notification");
  if (r.failed()) return;
  ctx.message(200, "Notification deleted");
}

void notificationRoutes(Groups& g) {
  // "" is the group's root path, /api/notifications.
  g.notifications.get("", {ListNotifications});
  g.notifications.put("/read-all", {MarkAllNotificationsRead});
  // Two segments after the group's root, so this cannot take a PUT to /read-all; /read-all/read
  // does land here and fails as an invalid id.
  g.notifications.put("/:notifId/read", {MarkNotificationRead});
  g.notifications.del("/:notifId", {DeleteNotification});
}

}  // namespace handlers
