// The event socket, /ws/events: a signed-in user's live view of his inbox and of the
// boards he shows.
//
// EventsWS signs the connection in with its access token (?token=, verified as the
// request guard verifies a bearer token); a refused sign-in gets
// {"message":"unauthorized","type":"error"} and the connection ends without a close
// handshake. From then on the socket receives the user's new notifications,
// {"data": <the notification as the inbox lists it>, "type":"notification.created"},
// and the client subscribes to the boards it shows:
//   {"type":"subscribe","project_id":id}    answered "subscribed" (with the project's
//                                            seq) or "error" (handlers/live.h)
//   {"type":"unsubscribe","project_id":id}  answered "unsubscribed", reason "requested"
// A message that is no JSON object of text values, of another type, or without a
// project id of 24 hex characters is answered {"message","type":"error"} ("Invalid
// message", "Unknown message type", "Invalid project ID") and changes nothing. The
// messages of one socket are handled one after another, in order.
#pragma once

#include <memory>

#include "web/socket.h"

namespace web {
class Ctx;
}

namespace handlers {

std::shared_ptr<web::SocketSession> EventsWS(web::Ctx& upgrade, std::shared_ptr<web::Socket> conn);

}  // namespace handlers
