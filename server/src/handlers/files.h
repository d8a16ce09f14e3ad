// File areas of projects, teams and users: listing one level, folders and uploads
// in each of the three scopes, and the download and deletion of one entry by id.
//
// A File record is one entry of a file area; exactly one of project_id, team_id and
// user_id names its owner. Folders exist only as records and the tree is held
// together by parent_id alone. Uploaded bytes lie flat in the upload folder of an
// owner folder (handlers/storage.h): a team's projects share the team's folder, a
// personal project uses its creator's (storageBase), and a user's own area his own.
//
// Stored names: the client's file name reduced to its last path element, or, when
// something of any kind exists under that name, "<stem> (<n>)<ext>" for the first n
// from 2 at which nothing does (the extension runs from the last "." to the end).
// "." and ".." start at the counter. Each candidate is taken by an exclusive create,
// so concurrent uploads of one name end as distinct files, and the bytes go straight
// into the file so taken.
//
// Listing a level: parent_id missing or empty gives the top level, a valid id that
// folder's direct entries, any other text every entry at every depth; folders come
// first, then names in byte order.
//
// The scope of an entry is told from its record: team_id set, else user_id set,
// else its project. Download needs any role in the team or project (a personal entry:
// its user), deletion an editor's role (a personal entry: its user). Deleting a
// folder removes it and its direct entries' records only; deleting a file removes
// its stored bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/database.h"
#include "handlers/groups.h"
#include "models/types.h"

namespace web {
class Ctx;
}

namespace handlers {

// The owner folder of a project's uploads: the team's folder for a team project,
// the creator's for a personal one. Fails as the read of the project fails.
database::Result<std::string> storageBase(const database::Deadline& dl,
                                          const models::ObjectId& projectId);

// The longest start of text that is at most maxBytes long and does not end in the
// middle of a UTF-8 character.
std::string_view utf8Prefix(std::string_view text, size_t maxBytes);

// The name an upload is recorded under: the client's file name after its last "/".
std::string uploadName(std::string_view clientName);
// The most bytes of a name the disk takes (NAME_MAX).
inline constexpr size_t kMaxStoredName = 255;

// The n-th candidate stored name of an upload name (n from 1): the name itself,
// then "<stem> (<n>)<ext>". A NUL byte, which no file name can hold, becomes "_".
// A candidate longer than maxBytes has its stem cut (at a character's start) so
// that it fits with its counter and extension; an extension longer than half of
// what is left is cut as well.
std::string storedNameCandidate(std::string_view name, int64_t n, size_t maxBytes = kMaxStoredName);
// The first candidate worth trying: 2 for "", "." and "..", which always exist as
// the upload folder or its parent; 1 otherwise.
int64_t firstCandidate(std::string_view name);

void ListFiles(web::Ctx& ctx);
void CreateFolder(web::Ctx& ctx);
void UploadFile(web::Ctx& ctx);
void ListTeamFiles(web::Ctx& ctx);
void CreateTeamFolder(web::Ctx& ctx);
void UploadTeamFile(web::Ctx& ctx);
void ListUserFiles(web::Ctx& ctx);
void CreateUserFolder(web::Ctx& ctx);
void UploadUserFile(web::Ctx& ctx);
void DownloadFile(web::Ctx& ctx);
void DeleteFile(web::Ctx& ctx);

// /api/users/me/files...
void userFileRoutes(Groups& g);
// /api/teams/:teamId/files...
void teamFileRoutes(Groups& g);
// /api/projects/:projectId/files...
void projectFileRoutes(Groups& g);
// /api/files/:fileId/download, DELETE /api/files/:fileId
void fileRoutes(Groups& g);

}  // namespace handlers
