// The handler kit: the one prologue every handler follows, and its exit idiom.
//
// A Request is the scope of one handler run: the caller's id and the deadline of
// its store work. Its steps read like the documented steps of a route, a line each.
// Each step answers the request itself when it fails; once the request is answered,
// every later step does nothing and gives an empty value, so a handler checks once,
// after its opening, and returns:
//
//   void GetTeam(web::Ctx& ctx) {
//     Request r(ctx);
//     const ObjectId me = r.caller();                              // 401 "Invalid user"
//     const ObjectId teamId = r.pathId("teamId", "Invalid team ID");    // 400
//     const int64_t flags = r.teamMember(teamId, "Access denied");      // 403
//     const Team team = r.mustFind<Team>(teamId, "Team not found");     // 404
//     if (r.failed()) return;
//     ...the work, then one answer
//   }
//
// Store failures are answered with the handler's own text by check(); nothing is
// logged (the routes that log name their lines themselves). The deadline starts
// with its first use, just before the first store call, and ends with the Request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/database.h"
#include "database/patch.h"
#include "database/records.h"
#include "handlers/roles.h"
#include "models/records.h"
#include "models/types.h"
#include "web/ctx.h"

namespace handlers {

// The usual limit of one request's store work.
inline constexpr int kRequestSeconds = 10;

class Request {
 public:
  explicit Request(web::Ctx& ctx, int seconds = kRequestSeconds) : ctx_(ctx), seconds_(seconds) {}

  web::Ctx& ctx() { return ctx_; }
  // Whether some step (or the handler) has answered.
  bool failed() const { return ctx_.answered; }

  // The deadline of the request's store work, started on first use.
  const database::Deadline& dl() {
    if (!dl_) dl_.emplace(database::Deadline::seconds(seconds_));
    return *dl_;
  }

  // --- the prologue ------------------------------------------------------------

  // The request-local "user_id" left by the guard: 401 "Invalid user" when it is no
  // ObjectId text. Later access checks use it.
  models::ObjectId caller();
  // The caller parsed by caller().
  const models::ObjectId& me() const { return me_; }

  // A path parameter parsed as an ObjectId: 400 with the text when it does not parse.
  models::ObjectId pathId(std::string_view param, std::string_view text);

  // The body bound into a fresh B: 400 with the text when it cannot be read.
  template <class B>
  B body(std::string_view text) {
    B b{};
    if (!failed() && !ctx_.bind(b)) fail(400, text);
    return b;
  }
  // The body bound into a patch: 400 with the text when it cannot be read.
  template <class R>
  bool bind(database::Patch<R>& patch, std::string_view text) {
    if (failed()) return false;
    if (ctx_.bind(patch.record(), patch.mask(), patch.arrivals())) return true;
    fail(400, text);
    return false;
  }
  // The body bound into a patch when it can be read; an unreadable body gives
  // nothing. Whether the body could be read.
  template <class R>
  bool bindIfReadable(database::Patch<R>& patch) {
    if (failed()) return false;
    if (ctx_.bind(patch.record(), patch.mask(), patch.arrivals())) return true;
    patch.clear();
    return false;
  }

  // The uploaded file of a form field: 400 with the text when the request has none.
  const web::UploadedFile* formFile(std::string_view field, std::string_view missing) {
    const web::UploadedFile* file = failed() ? nullptr : ctx_.formFile(field);
    require(file != nullptr, 400, missing);
    return file;
  }

  // A condition of the request: answers status with the text when it does not hold.
  bool require(bool condition, int status, std::string_view text) {
    if (failed()) return false;
    if (!condition) fail(status, text);
    return condition;
  }

  // The record with that id: 404 with the text when it cannot be read, whatever
  // the reason.
  template <class R>
  R mustFind(const models::ObjectId& id, std::string_view notFound) {
    return mustFindOne<R>(database::byId(id), notFound);
  }
  // The first record that matches: 404 with notFound when none matches; a store
  // failure answers 500 with failedText when one is given, else 404 too.
  template <class R>
  R mustFindOne(const database::Document& filter, std::string_view notFound,
                std::optional<std::string_view> failedText = std::nullopt) {
    if (failed()) return R{};
    database::Result<R> r = database::Records<R>().findOne(dl(), filter);
    if (r.ok()) return std::move(r.value);
    if (failedText && r.status.isFailure()) {
      fail(500, *failedText);
    } else {
      fail(404, notFound);
    }
    return R{};
  }

  // A stamped set of the record with that id, then the record as stored
  // afterwards. A failed set answers 500 with setFailed when it is given (else it is
  // ignored); a failed read-back answers 500 with reloadFailed when it is given,
  // else it gives the empty record.
  template <class R>
  R setAndReload(const models::ObjectId& id, database::Document fields,
                 std::optional<std::string_view> setFailed = std::nullopt,
                 std::optional<std::string_view> reloadFailed = std::nullopt) {
    if (failed()) return R{};
    auto done = database::Records<R>().setAndReload(dl(), id, std::move(fields));
    if (setFailed && !check(done.set.status, *setFailed)) return R{};
    if (reloadFailed && !check(done.record.status, *reloadFailed)) return R{};
    return std::move(done.record.value);
  }

  // A stamped set of the record with that id, its outcome ignored, then the record
  // as stored afterwards, for the updates that answer it. The route then answers
  // what is stored, never a record it could not read: a record gone meanwhile (a
  // concurrent deletion) answers 404 with notFound, any other failed read-back 500
  // with reloadFailed.
  template <class R>
  R setAndMustReload(const models::ObjectId& id, database::Document fields,
                     std::string_view notFound, std::string_view reloadFailed) {
    if (failed()) return R{};
    auto done = database::Records<R>().setAndReload(dl(), id, std::move(fields));
    if (done.record.status.isNotFound()) {
      fail(404, notFound);
    } else if (!done.record.ok()) {
      fail(500, reloadFailed);
    }
    return std::move(done.record.value);
  }

  // --- access checks --------------------------------------------------------------
  // Membership: any role found admits the caller (0 and negative flags included).
  // Minimum role: the flags must reach min by hasPermission. Every failure of the
  // lookup, and a role below the minimum, answers 403 with the refusal text. Both
  // give the caller's flags. teamAccess and projectAccess are either, by whether a
  // minimum is given, for routes whose minimum depends on the operation.

  int64_t teamMember(const models::ObjectId& teamId, std::string_view refusal) {
    return teamAccess(teamId, std::nullopt, refusal);
  }
  int64_t teamRole(const models::ObjectId& teamId, int64_t min, std::string_view refusal) {
    return teamAccess(teamId, min, refusal);
  }
  int64_t projectMember(const models::ObjectId& projectId, std::string_view refusal) {
    return projectAccess(projectId, std::nullopt, refusal);
  }
  int64_t projectRole(const models::ObjectId& projectId, int64_t min, std::string_view refusal) {
    return projectAccess(projectId, min, refusal);
  }
  int64_t teamAccess(const models::ObjectId& teamId, std::optional<int64_t> min,
                     std::string_view refusal) {
    return admit(failed() ? noRole() : getTeamRole(dl(), teamId, me_), min, refusal);
  }
  int64_t projectAccess(const models::ObjectId& projectId, std::optional<int64_t> min,
                        std::string_view refusal) {
    return admit(failed() ? noRole() : getProjectRole(dl(), projectId, me_), min, refusal);
  }

  // --- store outcomes -------------------------------------------------------------

  // Answers 500 with the text when the call failed; true when it succeeded.
  bool check(const database::Status& status, std::string_view text) {
    return require(status.ok(), 500, text);
  }
  bool check(bool ok, std::string_view text) { return require(ok, 500, text); }

  // Answers {"error": text} with the status.
  void fail(int status, std::string_view text) { ctx_.error(status, text); }

 private:
  static database::Result<int64_t> noRole() { return {database::Status::failure("not asked"), 0}; }
  int64_t admit(const database::Result<int64_t>& role, std::optional<int64_t> min,
                std::string_view refusal);

  web::Ctx& ctx_;
  int seconds_;
  std::optional<database::Deadline> dl_;
  models::ObjectId me_;
};

// The users of those ids, read side by side: one result per id, in their order
// (kNotFound for an id of no user). For the member lists, which read each member's
// user by its id.
std::vector<database::Result<models::User>> usersById(const database::Deadline& dl,
                                                      const std::vector<models::ObjectId>& ids);

// A regular-expression pattern that matches text literally, in the syntax of the
// store's $regex (PCRE in MongoDB, RE2 in FerretDB): every ASCII punctuation
// character is escaped with a backslash (a literal in both syntaxes, while one
// before a letter, digit or blank can be an error or a class), and a NUL byte,
// which a pattern cannot hold, is written as the escape \x00.
std::string literalPattern(std::string_view text);

}  // namespace handlers
