#include "handlers/files.h"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/sys_error.h"
#include "database/records.h"
#include "handlers/kit.h"
#include "handlers/listing_keys.h"
#include "handlers/storage.h"
#include "log/log.h"
#include "models/codec.h"
#include "models/listing_keys.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

using database::Document;
using database::Fields;
using database::Records;
using database::where;
using models::File;
using models::ObjectId;

namespace {

constexpr int kUploadSeconds = 30;
// The most bytes of one text with a client's file name in it that a log line shows.
constexpr size_t kLoggedText = 512;
constexpr std::string_view kFolder = "folder";
constexpr std::string_view kFolderFailed = "Failed to create folder";

struct FolderBody {
  std::string Name;
  std::string ParentID;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&FolderBody::Name, "name"),
        models::bodyField(&FolderBody::ParentID, "parent_id"),
    };
    return t;
  }
};

// --- listing ------------------------------------------------------------------------

// The scope's filter narrowed to one level by the parent_id text (see files.h). The
// top level, the entries without parent_id, is asked for by the area's top_of as
// well once the entries carry it (handlers/listing_keys.h): the store finds those
// by index, the rest of the filter keeps the answer what it was.
Document levelFilter(Fields<File> filter, const ObjectId& area, const std::string& parent) {
  if (parent.empty()) {
    filter.add(&File::ParentID, Document().add("$exists", false));
    if (topOfKeysFilled()) return Document(filter.doc()).add(models::kTopOfKey, area);
  } else if (auto id = ObjectId::parse(parent)) {
    filter.add(&File::ParentID, *id);
  }
  return filter.doc();
}

// Answers the level of the scope that the query's parent_id names. A find that
// fails, also part way, answers 503, logged under logAs when it is given; a record
// that does not decode ends the level with the records before it.
void listLevel(web::Ctx& ctx, Request& r, Fields<File> scope, const ObjectId& area,
               std::optional<std::string_view> logAs = std::nullopt) {
  const Document filter = levelFilter(std::move(scope), area, ctx.query("parent_id"));
  database::FindOptions opts;
  opts.sort = Fields<File>().add(&File::Type, -1).add(&File::Name, 1);
  const auto found = Records<File>().collection().find(r.dl(), filter, opts);
  if (!found.ok()) {
    if (logAs) {
      logging::printf("{} Find error: {} (filter={})", *logAs, found.status.message(),
                      filter.toJson());
    }
    return r.unavailable("Failed to fetch files");
  }
  std::vector<File> entries;
  entries.reserve(found.value.size());
  for (const Document& doc : found.value) {
    File f;
    if (!models::fromBson(doc.get(), f)) break;
    entries.push_back(std::move(f));
  }
  ctx.json(200, models::toJsonArray(entries));
}

// --- new entries ----------------------------------------------------------------------

// A new entry made by the caller now, inside the folder that parent names when it
// is an id text (any other text puts it at the top level). The scope is set by the
// caller.
File newEntry(std::string_view type, std::string name, const ObjectId& me,
              std::string_view parent) {
  File f;
  f.ID = ObjectId::generate();
  f.Name = std::move(name);
  f.Type = std::string(type);
  f.SizeBytes = 0;
  if (auto id = ObjectId::parse(parent)) f.ParentID = *id;
  f.CreatedBy = me;
  f.CreatedAt = models::Time::now();
  f.UpdatedAt = f.CreatedAt;
  return f;
}

// Inserts the entry and answers it with 201; a failed insert answers 503 with the
// text. Whether it was stored.
bool insertAndAnswer(web::Ctx& ctx, Request& r, const File& f, std::string_view failText) {
  if (!r.insert(f, failText)) return false;
  ctx.json(201, models::toJson(f));
  return true;
}

// The folder body: 400 "Name is required" when it cannot be read or has no name.
FolderBody folderBody(Request& r) {
  FolderBody body = r.body<FolderBody>("Name is required");
  r.require(!body.Name.empty(), 400, "Name is required");
  return body;
}

// --- uploads ---------------------------------------------------------------------------

// The parent folder of an upload: the query's parent_id when it gives one, else
// the form's.
std::string uploadParent(web::Ctx& ctx) {
  std::string parent = ctx.query("parent_id");
  if (parent.empty()) parent = ctx.formValue("parent_id").value_or("");
  return parent;
}

// A stored name that stays one entry of its folder.
bool isSingleElement(std::string_view leaf) {
  return !leaf.empty() && leaf != "." && leaf != ".." && leaf.find('/') == std::string_view::npos &&
         leaf.find('\0') == std::string_view::npos;
}

// Writes the bytes to a new file of folder under the first free candidate of name.
// Gives "" or the error text; path is the last path tried.
std::string saveUnique(const web::UploadedFile& file, const std::string& folder,
                       std::string_view name, std::string& path) {
  for (int64_t n = firstCandidate(name);; ++n) {
    const std::string leaf = storedNameCandidate(name, n);
    path = folder + "/" + leaf;
    if (!isSingleElement(leaf)) return "refusing the stored name " + path;
    bool existed = false;
    std::string err = file.saveToNew(storageRoot(), path, &existed);
    // Taken, also by a concurrent upload since the last try: on to the next.
    if (!err.empty() && existed) continue;
    return err;
  }
}

// Stores the upload in the upload folder of the owner folder and answers the new
// record (its scope set by the caller). op names the log lines.
void storeUpload(web::Ctx& ctx, Request& r, std::string_view op, const web::UploadedFile& file,
                 const std::string& ownerFolder, File rec) {
  const std::string folder = uploadFolder(ownerFolder);
  if (std::string err = makeFolders(folder); !err.empty()) {
    logging::printf("{} MkdirAll error: {} (base={})", op, err, folder);
    return ctx.error(500, "Failed to create storage directory");
  }
  std::string path;
  if (std::string err = saveUnique(file, folder, rec.Name, path); !err.empty()) {
    // A client's name can be long: the line shows enough of it.
    logging::printf("{} SaveFile error: {} (destPath={})", op, utf8Prefix(err, kLoggedText),
                    utf8Prefix(path, kLoggedText));
    return ctx.error(500, "Failed to save file");
  }
  rec.SizeBytes = file.size();
  rec.StorageURL = path.substr(kStorageRoot.size() + 1);
  // Bytes without a record are reached by nothing: they go when the record cannot
  // be stored.
  if (!insertAndAnswer(ctx, r, rec, "Failed to save file")) (void)::unlink(path.c_str());
}

// --- one entry by id ------------------------------------------------------------------

enum class Scope { kTeam, kUser, kProject };

Scope scopeOf(const File& f) {
  if (!f.TeamID.isZero()) return Scope::kTeam;
  if (!f.UserID.isZero()) return Scope::kUser;
  return Scope::kProject;
}

// Admits the caller to the entry by its scope: any role (min absent) or at least
// min in its team or project. A personal entry admits its own user only, who counts
// as its owner and so passes every minimum.
void admitToEntry(Request& r, const File& f, std::optional<int64_t> min, std::string_view refusal) {
  switch (scopeOf(f)) {
    case Scope::kTeam: r.teamAccess(f.TeamID, min, refusal); break;
    case Scope::kUser: r.require(f.UserID == r.me(), 403, refusal); break;
    case Scope::kProject: r.projectAccess(f.ProjectID, min, refusal); break;
  }
}

}  // namespace

// --- shared pieces --------------------------------------------------------------------

std::string_view utf8Prefix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t cut = maxBytes;
  // Back to the first byte of a character: a continuation byte is 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

database::Result<std::string> storageBase(const database::Deadline& dl, const ObjectId& projectId) {
  auto project = Records<models::Project>().findById(dl, projectId);
  if (!project.ok()) return {std::move(project.status), ""};
  if (!project.value.TeamID.isZero()) return {{}, teamFolder(project.value.TeamID)};
  return {{}, userFolder(project.value.CreatedBy)};
}

std::string uploadName(std::string_view clientName) {
  const size_t slash = clientName.rfind('/');
  return std::string(slash == std::string_view::npos ? clientName : clientName.substr(slash + 1));
}

std::string storedNameCandidate(std::string_view name, int64_t n, size_t maxBytes) {
  const size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  const std::string counter = n <= 1 ? "" : fmt::format(" ({})", n);
  if (stem.size() + counter.size() + ext.size() > maxBytes) {
    const size_t room = maxBytes > counter.size() ? maxBytes - counter.size() : 0;
    if (ext.size() > room / 2) ext = utf8Prefix(ext, room / 2);
    stem = utf8Prefix(stem, room - ext.size());
  }
  std::string out;
  out.reserve(stem.size() + counter.size() + ext.size());
  out.append(stem).append(counter).append(ext);
  for (char& c : out) {
    if (c == '\0') c = '_';
  }
  return out;
}

int64_t firstCandidate(std::string_view name) {
  return name.empty() || name == "." || name == ".." ? 2 : 1;
}

// --- project scope ------------------------------------------------------------------

void ListFiles(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  if (r.failed()) return;
  // Any role admits; the refusal is logged with the lookup's reason.
  const auto role = getProjectRole(r.dl(), projectId, me);
  if (!role.ok()) {
    logging::printf("ListFiles getProjectRole error: {} (projectID={} userID={})",
                    role.status.message(), projectId.hex(), me.hex());
    if (role.status.isStoreFailure()) return r.unavailable(kAccessUnknown);
    return ctx.error(403, "Access denied");
  }
  listLevel(ctx, r, where(&File::ProjectID, projectId), projectId, "ListFiles");
}

void CreateFolder(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  const FolderBody body = folderBody(r);
  r.projectRole(projectId, RoleEditor, "Insufficient permissions");
  if (r.failed()) return;

  File f = newEntry(kFolder, body.Name, me, body.ParentID);
  f.ProjectID = projectId;
  insertAndAnswer(ctx, r, f, kFolderFailed);
}

void UploadFile(web::Ctx& ctx) {
  // The limit starts with the role lookup and covers the disk work as well.
  Request r(ctx, kUploadSeconds);
  const ObjectId me = r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  r.projectRole(projectId, RoleEditor, "Insufficient permissions");
  const web::UploadedFile* file = r.formFile("file", "No file provided");
  if (r.failed()) return;

  const auto base = storageBase(r.dl(), projectId);
  if (!base.ok()) {
    logging::printf("UploadFile storageBase error: {} (projectID={})", base.status.message(),
                    projectId.hex());
    if (base.status.isStoreFailure()) return r.unavailable("Failed to resolve storage path");
    return ctx.error(500, "Failed to resolve storage path");
  }
  File f = newEntry("file", uploadName(file->filename), me, uploadParent(ctx));
  f.ProjectID = projectId;
  storeUpload(ctx, r, "UploadFile", *file, base.value, std::move(f));
}

// --- team scope ------------------------------------------------------------------------

void ListTeamFiles(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  r.teamMember(teamId, "Access denied");
  if (r.failed()) return;
  listLevel(ctx, r, where(&File::TeamID, teamId), teamId);
}

void CreateTeamFolder(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  const FolderBody body = folderBody(r);
  r.teamRole(teamId, RoleEditor, "Insufficient permissions");
  if (r.failed()) return;

  File f = newEntry(kFolder, body.Name, me, body.ParentID);
  f.TeamID = teamId;
  insertAndAnswer(ctx, r, f, kFolderFailed);
}

void UploadTeamFile(web::Ctx& ctx) {
  // The limit starts with the role lookup and covers the disk work as well.
  Request r(ctx, kUploadSeconds);
  const ObjectId me = r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  r.teamRole(teamId, RoleEditor, "Insufficient permissions");
  const web::UploadedFile* file = r.formFile("file", "No file provided");
  if (r.failed()) return;

  File f = newEntry("file", uploadName(file->filename), me, uploadParent(ctx));
  f.TeamID = teamId;
  storeUpload(ctx, r, "UploadTeamFile", *file, teamFolder(teamId), std::move(f));
}

// --- user scope: the caller's own area, no role lookup ---------------------------------

void ListUserFiles(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  if (r.failed()) return;
  listLevel(ctx, r, where(&File::UserID, me), me);
}

void CreateUserFolder(web::Ctx& ctx) {
  // The limit starts with the insert, the only store work.
  Request r(ctx);
  const ObjectId me = r.caller();
  const FolderBody body = folderBody(r);
  if (r.failed()) return;

  File f = newEntry(kFolder, body.Name, me, body.ParentID);
  f.UserID = me;
  insertAndAnswer(ctx, r, f, kFolderFailed);
}

void UploadUserFile(web::Ctx& ctx) {
  // The limit starts with the insert: the disk work has none.
  Request r(ctx, kUploadSeconds);
  const ObjectId me = r.caller();
  const web::UploadedFile* file = r.formFile("file", "No file provided");
  if (r.failed()) return;

  File f = newEntry("file", uploadName(file->filename), me, uploadParent(ctx));
  f.UserID = me;
  storeUpload(ctx, r, "UploadUserFile", *file, userFolder(me), std::move(f));
}

// --- one entry by id ---------------------------------------------------------------------

void DownloadFile(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId fileId = r.pathId("fileId", "Invalid file ID");
  const File f = r.mustFind<File>(fileId, "File not found", "Failed to fetch file");
  admitToEntry(r, f, std::nullopt, "Access denied");
  r.require(f.Type != kFolder, 400, "Cannot download a folder");
  if (r.failed()) return;

  // The client's name, not the stored one, names the download.
  const auto path = storedPath(f.StorageURL);
  if (!path || !ctx.sendDownload(storageRoot(), *path, f.Name)) {
    ctx.error(404, "File not found on disk");
  }
}

void DeleteFile(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId fileId = r.pathId("fileId", "Invalid file ID");
  constexpr std::string_view kFailed = "Failed to delete file";
  const File f = r.mustFind<File>(fileId, "File not found", kFailed);
  admitToEntry(r, f, RoleEditor, "Insufficient permissions");
  // A folder's direct entries go first (deeper ones keep their records, files
  // their bytes): should the folder then stay (503), a second deletion finishes the
  // work. A file's bytes go once its record is gone.
  if (f.Type == kFolder) r.deleteMany<File>(where(&File::ParentID, fileId), kFailed);
  r.deleteFound<File>(fileId, "File not found", kFailed);
  if (r.failed()) return;
  if (f.Type != kFolder && !f.StorageURL.empty()) {
    // Bytes that are gone already are no failure; any other is logged.
    const auto path = storedPath(f.StorageURL);
    if (path) {
      if (const int err = removeStored(*path); err != 0 && err != ENOENT) {
        logging::printf("DeleteFile Remove error: {}", base::systemError("remove", *path, err));
      }
    }
  }
  ctx.message(200, "Deleted");
}

// --- routes ------------------------------------------------------------------------------

void userFileRoutes(Groups& g) {
  g.users.get("/me/files", {ListUserFiles});
  g.users.post("/me/files/folder", {CreateUserFolder});
  g.users.post("/me/files/upload", {UploadUserFile});
}

void teamFileRoutes(Groups& g) {
  g.teams.get("/:teamId/files", {ListTeamFiles});
  g.teams.post("/:teamId/files/folder", {CreateTeamFolder});
  g.teams.post("/:teamId/files/upload", {UploadTeamFile});
}

void projectFileRoutes(Groups& g) {
  g.projects.get("/:projectId/files", {ListFiles});
  g.projects.post("/:projectId/files/folder", {CreateFolder});
  g.projects.post("/:projectId/files/upload", {UploadFile});
}

void fileRoutes(Groups& g) {
  g.files.get("/:fileId/download", {DownloadFile});
  g.files.del("/:fileId", {DeleteFile});
}

}  // namespace handlers
