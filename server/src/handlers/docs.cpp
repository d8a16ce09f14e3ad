#include "handlers/docs.h"

#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include "base/sys_error.h"
#include "handlers/kit.h"
#include "handlers/storage.h"
#include "log/log.h"
#include "models/codec.h"
#include "web/ctx.h"

namespace handlers {

using database::Fields;
using database::nonEmpty;
using database::Patch;
using database::Records;
using database::where;
using models::Doc;
using models::ObjectId;

namespace {

struct DocBody {
  std::string Title;
  std::string Content;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&DocBody::Title, "title"),
        models::bodyField(&DocBody::Content, "content"),
    };
    return t;
  }
};

// The name of a doc's Markdown copy in its team's docs folder.
std::string copyName(const ObjectId& docId) {
  return docId.hex() + ".md";
}

std::string copyPath(const ObjectId& teamId, const ObjectId& docId) {
  return docsFolder(teamId) + "/" + copyName(docId);
}

// Removes the doc's copy; a failure other than its absence is logged under the
// route's name (op).
void removeCopy(std::string_view op, const ObjectId& teamId, const ObjectId& docId) {
  const std::string path = copyPath(teamId, docId);
  if (int err = removeStored(path); err != 0 && err != ENOENT) {
    logging::printf("{}: remove file {}: {}", op, path, base::systemError("remove", path, err));
  }
}

// Replaces the doc's Markdown copy in the team's docs folder. Failures are logged
// under the route's name (op) and change nothing else.
//
// No copy outlives its record: a deletion removes the record first and the copy
// after it, and a copy written here is checked against the record afterwards, then
// removed when the record has gone meanwhile. Either this check sees the record,
// and the deletion's removal comes after this write, or it does not, and the copy
// goes here.
void writeCopy(const database::Deadline& dl, std::string_view op, const ObjectId& teamId,
               const Doc& doc) {
  const std::string folder = docsFolder(teamId);
  if (std::string err = makeFolders(folder); !err.empty()) {
    logging::printf("{}: mkdir {}: {}", op, folder, err);
    return;
  }
  if (std::string err =
          replaceFile(storageRoot(), folder, copyName(doc.ID), docMarkdown(doc), 0644);
      !err.empty()) {
    logging::printf("{}: write file: {}", op, err);
    return;
  }
  if (Records<Doc>().findById(dl, doc.ID).status.isNotFound()) removeCopy(op, teamId, doc.ID);
}

}  // namespace

std::string docMarkdown(const Doc& doc) {
  std::string text;
  text.reserve(doc.Title.size() + doc.Content.size() + 4);
  text += "# ";
  text += doc.Title;
  text += "\n\n";
  text += doc.Content;
  return text;
}

void ListDocs(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  r.teamMember(teamId, "Access denied");
  if (r.failed()) return;

  // The bodies stay in the store: every listed doc shows an empty content.
  database::FindOptions opts;
  opts.sort = Fields<Doc>().add(&Doc::UpdatedAt, -1);
  opts.projection = Fields<Doc>().add(&Doc::Content, 0);
  const auto found = r.find<Doc>(where(&Doc::TeamID, teamId), "Failed to fetch docs", opts);
  if (r.failed()) return;
  // A doc that does not decode ends the list with the docs before it.
  ctx.json(200, models::toJsonArray(found.value));
}

void CreateDoc(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  // The title is checked before the caller's role.
  const auto body = r.body<DocBody>("Title is required");
  r.require(!body.Title.empty(), 400, "Title is required");
  r.teamRole(teamId, RoleEditor, "Insufficient permissions");
  if (r.failed()) return;

  Doc doc;
  doc.ID = ObjectId::generate();
  doc.TeamID = teamId;
  doc.Title = body.Title;
  doc.Content = body.Content;
  doc.CreatedBy = me;
  doc.CreatedAt = models::Time::now();
  doc.UpdatedAt = doc.CreatedAt;
  // No copy of a doc that the store does not have.
  if (!r.insert(doc, "Failed to create doc")) return;
  writeCopy(r.dl(), "CreateDoc", teamId, doc);
  ctx.json(201, models::toJson(doc));
}

void GetDoc(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId docId = r.pathId("docId", "Invalid doc ID");
  const Doc doc = r.mustFind<Doc>(docId, "Doc not found", "Failed to fetch doc");
  r.teamMember(doc.TeamID, "Access denied");
  if (r.failed()) return;
  ctx.json(200, models::toJson(doc));
}

void UpdateDoc(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId docId = r.pathId("docId", "Invalid doc ID");
  constexpr UpdateTexts kTexts{.notFound = "Doc not found",
                               .failed = "Failed to update doc",
                               .reloadFailed = "Failed to fetch updated doc"};
  const Doc before = r.mustFind<Doc>(docId, kTexts.notFound, kTexts.failed);
  r.teamRole(before.TeamID, RoleEditor, "Insufficient permissions");
  // An empty text never clears a field; an unreadable body gives nothing, and the
  // update still moves updated_at.
  Patch<Doc> patch{nonEmpty(&Doc::Title), nonEmpty(&Doc::Content)};
  r.bindIfReadable(patch);
  // The copy and the answer are the doc as stored: a doc deleted meanwhile is not
  // copied back to disk.
  const Doc doc = r.setAndReload<Doc>(docId, patch.set(), kTexts);
  if (r.failed()) return;

  writeCopy(r.dl(), "UpdateDoc", before.TeamID, doc);
  ctx.json(200, models::toJson(doc));
}

void DeleteDoc(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId docId = r.pathId("docId", "Invalid doc ID");
  constexpr std::string_view kFailed = "Failed to delete doc";
  const Doc doc = r.mustFind<Doc>(docId, "Doc not found", kFailed);
  r.teamRole(doc.TeamID, RoleAdmin, "Insufficient permissions");
  // The record first: a doc that is still stored keeps its copy.
  r.deleteFound<Doc>(docId, "Doc not found", kFailed);
  if (r.failed()) return;

  removeCopy("DeleteDoc", doc.TeamID, docId);
  ctx.message(200, "Doc deleted");
}

void docRoutes(Groups& g) {
  g.teams.get("/:teamId/docs", {ListDocs});
  g.teams.post("/:teamId/docs", {CreateDoc});
  g.docs.get("/:docId", {GetDoc});
  g.docs.put("/:docId", {UpdateDoc});
  g.docs.del("/:docId", {DeleteDoc});
}

}  // namespace handlers
