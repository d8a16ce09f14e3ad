// The project whiteboard: its saved drawing and its live room.
//
// GetWhiteboard answers the project's one record, or {"data":"","id":null,
// "project_id","updated_at":null} when it was never saved. SaveWhiteboard (body
// {data} read before the role check, editor at least) replaces the drawing whole;
// the first save of a project makes the record and every later one updates it,
// also when two first saves run at once (a unique index on project_id lets one
// insert win and the other update that record). Both answer the same id then.
//
// WhiteboardWS signs a socket in (token, then any role in the project), joins the
// project's room, sends {"type":"join","name","user_id","users"} to everyone there,
// the newcomer too, then {"type":"users","users"} to the newcomer alone. Every
// message that is a JSON object is relayed to the others with its "user_id" and
// "name" set to the sender's (relayFrame); anything else is ignored and the
// connection stays. When the connection ends, the others get
// {"type":"leave","name","user_id","users"}, and an end other than a close frame
// with 1000, 1001 or 1005 is logged as "WS error board=<id> user=<user id>: <why>".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/groups.h"
#include "web/socket.h"

namespace web {
class Ctx;
}

namespace handlers {

void GetWhiteboard(web::Ctx& ctx);
void SaveWhiteboard(web::Ctx& ctx);
std::shared_ptr<web::SocketSession> WhiteboardWS(web::Ctx& upgrade,
                                                 std::shared_ptr<web::Socket> conn);

// A relayed message: the JSON object of message with "user_id" and "name" set to
// the sender's, encoded again with the keys of every object in ascending byte order
// (of a repeated key the last) and every number as a double. nullopt when message
// is no JSON object.
std::optional<std::string> relayFrame(std::string_view message, std::string_view userID,
                                      std::string_view name);

// GET and PUT /api/projects/:projectId/whiteboard.
void whiteboardRoutes(Groups& g);

}  // namespace handlers
