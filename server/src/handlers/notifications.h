// The notification inbox: storing a notification, and the caller's list, marks and
// deletion.
//
// createNotification is how other areas (team invitations, card assignment) put an
// entry into a user's inbox. It never reports anything: a failed insert, an expired
// deadline included, leaves the caller's own work and answer unchanged. A zero card
// id is left out of the stored document and reads back as the zero id.
//
// Routes (all behind the guard, all on the worker pool), each confined to the
// caller's own notifications by a user_id filter:
//   GET    /api/notifications                 ListNotifications (?read=false: unread only)
//   PUT    /api/notifications/read-all        MarkAllNotificationsRead
//   PUT    /api/notifications/:notifId/read   MarkNotificationRead
//   DELETE /api/notifications/:notifId        DeleteNotification
// The changing routes answer their fixed message whether or not anything matched.
#pragma once

#include <string>

#include "database/database.h"
#include "models/types.h"

namespace web {
class Ctx;
}

namespace handlers {

// Stores an unread notification made now for userID, within the caller's deadline.
void createNotification(const database::Deadline& dl, models::ObjectId userID,
                        std::string notifType, std::string message, models::ObjectId projectID,
                        models::ObjectId cardID);

void ListNotifications(web::Ctx& ctx);
void MarkAllNotificationsRead(web::Ctx& ctx);
void MarkNotificationRead(web::Ctx& ctx);
void DeleteNotification(web::Ctx& ctx);

}  // namespace handlers
