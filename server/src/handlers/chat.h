// Team chat: the live room of a team's members and its stored history.
//
// TeamChatWS signs a socket in (token, then membership of the team within 5
// seconds), joins it to the team's room and announces {"type":"presence","users"}
// to everyone there. Inbound frames are JSON objects with the text keys type,
// content, message_id and reply_to; anything that does not decode, or has a type
// other than these, is ignored:
//   "message"  stores a ChatMessage (content trimmed, 1 to 5000 bytes; reply_to
//              only when it is an ObjectId) and sends {"type":"message","message"}
//              to everyone, also when the insert failed
//   "edit"     changes the sender's own message that is not deleted and sends
//              {"type":"edit","content","edited_at","message_id"} to everyone when a
//              record changed
//   "delete"   marks the sender's own message deleted with empty content and sends
//              {"type":"delete","message_id"} to everyone when a record changed
//   "typing"   sends {"type":"typing","name","user_id"} to everyone else
// Each store step has 5 seconds. A client's frames are handled one after another,
// so its messages reach the room in the order it sent them. When the connection
// ends the others get the new presence; nothing is logged.
//
// ListChatMessages answers a page of a team's messages, oldest first: the newest
// `limit` (1 to 200, else 50) before the `before` id when it is one.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "handlers/groups.h"
#include "web/socket.h"

namespace web {
class Ctx;
}

namespace handlers {

std::shared_ptr<web::SocketSession> TeamChatWS(web::Ctx& upgrade,
                                               std::shared_ptr<web::Socket> conn);
void ListChatMessages(web::Ctx& ctx);

// The page size of a `limit` text: read as a Decimal128 number, the decimal digits
// at the start of its canonical text ("1E+2" for 1e2) give it when they are 1 to
// 200; absent, unreadable, 0, no leading digit or above 200 give 50.
int64_t chatPageSize(std::string_view limit);

// GET /api/teams/:teamId/chat.
void chatRoutes(Groups& g);

}  // namespace handlers
