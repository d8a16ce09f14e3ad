// Team docs: a title and a Markdown body kept by a team, with a copy on disk.
//
// Any member of the team lists and reads its docs (the list leaves the bodies out,
// most recently changed first); editors create and update them, admins delete them.
// Create checks the title before the caller's role. An update sets only the
// non-empty title and content the body gives (an unreadable body gives neither)
// and always moves updated_at, then answers the doc as stored.
//
// After every create and update the doc is copied to
// teams/<team id>/docs/<doc id>.md under the storage root (handlers/storage.h):
// "# " and the title, an empty line, then the content, with no newline added. The
// copy is replaced whole, so a reader never sees a partial file; a failed copy is
// logged and never changes the answer. Deleting the doc removes its copy; a copy
// that is missing already is no error.
#pragma once

#include <string>

#include "handlers/groups.h"
#include "models/records.h"

namespace web {
class Ctx;
}

namespace handlers {

void ListDocs(web::Ctx& ctx);
void CreateDoc(web::Ctx& ctx);
void GetDoc(web::Ctx& ctx);
void UpdateDoc(web::Ctx& ctx);
void DeleteDoc(web::Ctx& ctx);

// The text of a doc's Markdown copy.
std::string docMarkdown(const models::Doc& doc);

void docRoutes(Groups& g);

}  // namespace handlers
