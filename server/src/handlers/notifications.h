// The notification inbox: storing a notification, and the caller's list, marks and
// deletion.
//
// createNotification is how other areas (team invitations, card assignment, the
// due-date reminder) put an entry into a user's inbox. It gives the insert's
// outcome and the new notification's id; a failed insert is taken back like any
// other (database/settle.h), and what the failure means is the caller's to say. A
// zero card id is left out of the stored document and reads back as the zero id.
//
// Every route is confined to the caller's own notifications by a user_id filter;
// the list takes ?read=false for unread ones only. The changing routes answer their
// fixed message whether or not anything matched.
#pragma once

#include <string>

#include "database/database.h"
#include "handlers/groups.h"
#include "models/types.h"

namespace web {
class Ctx;
}

namespace handlers {

class Request;

// Stores an unread notification for userID, made at createdAt (now unless a caller
// that works from a time of its own gives it), within the caller's deadline, and
// tells the user's event sockets of it once it is stored.
database::Result<models::ObjectId> createNotification(const database::Deadline& dl,
                                                      models::ObjectId userID,
                                                      std::string notifType, std::string message,
                                                      models::ObjectId projectID,
                                                      models::ObjectId cardID,
                                                      models::Time createdAt = models::Time::now());
// The same within a request, and its deadline: the user's event sockets are told
// when the request succeeds (a notification it takes back is never told).
database::Result<models::ObjectId> createNotification(Request& r, models::ObjectId userID,
                                                      std::string notifType, std::string message,
                                                      models::ObjectId projectID,
                                                      models::ObjectId cardID);

void ListNotifications(web::Ctx& ctx);
void MarkAllNotificationsRead(web::Ctx& ctx);
void MarkNotificationRead(web::Ctx& ctx);
void DeleteNotification(web::Ctx& ctx);

void notificationRoutes(Groups& g);

}  // namespace handlers
