// The cards of a board: create, edit, move and delete, and the assignment
// notifications.
//
// A card lives in one column of one project. Creation appends it to its column
// (position = the column's card count) with the defaults "Medium", "neutral" and
// empty lists; a move sets the column and position the client asks for and leaves
// every other card where it is. An edit changes exactly the keys the body gives
// with a value (also "" or []); null and absent keys change nothing, and the column
// and position change only by a move.
//
// Due dates are calendar days, "YYYY-MM-DD" exactly, stored as midnight UTC. Any
// other text gives no due date at creation and keeps the old one on an edit (the
// edit's other keys still apply); "" on an edit clears it.
//
// Assignees are e-mail texts kept as sent. Creation notifies each assignee whose
// text is some user's e-mail, an edit only those new to the list, never the caller;
// an entry listed twice is notified twice.
#pragma once

#include <optional>
#include <string_view>

#include "models/types.h"

namespace web {
class Ctx;
}

namespace handlers {

// Midnight UTC of a "YYYY-MM-DD" text naming a real calendar day; nothing for any
// other text.
std::optional<models::Time> parseDueDate(std::string_view text);

void CreateCard(web::Ctx& ctx);
void UpdateCard(web::Ctx& ctx);
void MoveCard(web::Ctx& ctx);
void DeleteCard(web::Ctx& ctx);

}  // namespace handlers
