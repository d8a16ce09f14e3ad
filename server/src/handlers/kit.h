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
//     const int64_t flags = r.teamMember(teamId, "Access denied");      // 403 (503)
//     const Team team = r.mustFind<Team>(teamId, "Team not found",      // 404
//                                        "Failed to fetch team");       // (503)
//     if (r.failed()) return;
//     ...the work, then one answer
//   }
//
// Store outcomes tell the caller what happened, never more: a store that could
// not be asked, or did not carry the work out (its error, the deadline, no store at
// all), answers 503 with the route's failure text and "Retry-After: 1", never a
// refusal or absence, and never a success; a record that is not there answers 404
// with the route's not-found text. A stored document that does not decode is an
// answer of the store: the routes keep their own rule for it (500, or the records
// before it). Nothing is logged (the routes that log name their lines themselves).
// The deadline starts with its first use, just before the first store call, and
// ends with the Request.
//
// Changes that others must see live (a board's columns and cards, a new
// notification, an access that may have ended) leave the handlers here and only
// here: a handler states what it changed once the store has confirmed it, and the
// Request publishes its changes when it ends with a success answer (2xx), never for
// a refused or failed one. Frames are built on the far side (handlers/live.h).
//
//   void MoveCard(web::Ctx& ctx) {
//     ...the prologue
//     r.holdBoard(card.ProjectID, kTexts.failed);       // (503)
//     const Card moved = r.setAndReload<Card>(cardId, fields, kTexts);
//     r.changed(live::Kind::kCardMoved, card.ProjectID);  // data: the answer below
//     if (r.failed()) return;
//     ctx.json(200, models::toJson(moved));
//   }
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/database.h"
#include "database/patch.h"
#include "database/records.h"
#include "database/settle.h"
#include "handlers/live.h"
#include "handlers/roles.h"
#include "models/records.h"
#include "models/types.h"
#include "web/ctx.h"

namespace handlers {

// The usual limit of one request's store work.
inline constexpr int kRequestSeconds = 10;

// The text of a 400 when the store cannot keep a text of the request (a NUL
// character, which a store on PostgreSQL cannot hold).
inline constexpr std::string_view kRefusedText = "Text must not contain a NUL character";

// The text of a 503 when the access check could not ask the store.
inline constexpr std::string_view kAccessUnknown = "Failed to check access";

// The deadline of store work limited to that many seconds. The setting
// VOKT_TEST_DEADLINE_SECONDS, when it is a positive number, caps every such limit
// (10, 5 and 30 seconds): it lets the tests of a store that stops answering wait
// less. Unset, as it is outside the tests, the limits hold as given.
database::Deadline storeDeadline(int seconds);

// The texts of an update that answers the record as stored afterwards.
struct UpdateTexts {
  std::string_view notFound;           // 404: no record matched, or it was gone on reading back
  std::string_view failed;             // 503: the update failed
  std::string_view reloadFailed = {};  // 503: reading back failed; failed when empty
};

class Request {
 public:
  explicit Request(web::Ctx& ctx, int seconds = kRequestSeconds) : ctx_(ctx), seconds_(seconds) {}
  // Publishes the changes stated, when the answer is a success.
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  web::Ctx& ctx() { return ctx_; }
  // Whether some step (or the handler) has answered.
  bool failed() const { return ctx_.answered; }

  // The deadline of the request's store work, started on first use.
  const database::Deadline& dl() {
    if (!dl_) dl_.emplace(storeDeadline(seconds_));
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

  // --- reads ---------------------------------------------------------------------

  // The record with that id: 404 with notFound when there is none (or it does not
  // decode), 503 with failText when the store could not be asked.
  template <class R>
  R mustFind(const models::ObjectId& id, std::string_view notFound, std::string_view failText) {
    return mustFindOne<R>(database::byId(id), notFound, failText);
  }
  // The first record that matches, by the same rules.
  template <class R>
  R mustFindOne(const database::Document& filter, std::string_view notFound,
                std::string_view failText) {
    std::optional<R> found = findOne<R>(filter, failText);
    if (found) return std::move(*found);
    require(false, 404, notFound);
    return R{};
  }
  // The first record that matches, when one does: nothing when none matches (or
  // it does not decode); a store failure answers 503 with failText.
  template <class R>
  std::optional<R> findOne(const database::Document& filter, std::string_view failText,
                           const database::FindOptions& opts = {}) {
    if (failed()) return std::nullopt;
    database::Result<R> r = database::Records<R>().findOne(dl(), filter, opts);
    if (!heard(r.status, failText)) return std::nullopt;
    if (r.ok()) return std::move(r.value);
    return std::nullopt;
  }
  // Whether some stored document matches, decodable or not; a store failure
  // answers 503 with failText (and gives false).
  template <class R>
  bool exists(const database::Document& filter, std::string_view failText) {
    if (failed()) return false;
    database::Result<database::Document> r =
        database::Records<R>().collection().findOne(dl(), filter);
    return heard(r.status, failText) && r.ok();
  }
  // The records that match, read whole: a store failure answers 503 with failText,
  // also after some records were read. A record that does not decode ends the list
  // there, with the records before it and that status (each route has its rule).
  template <class R>
  database::Result<std::vector<R>> find(const database::Document& filter, std::string_view failText,
                                        const database::FindOptions& opts = {}) {
    if (failed()) return {};
    database::Result<std::vector<R>> r = database::Records<R>().find(dl(), filter, opts);
    if (!heard(r.status, failText)) return {};
    return r;
  }
  // The number of matching records; a failure answers 503 with failText (and gives 0).
  template <class R>
  int64_t count(const database::Document& filter, std::string_view failText) {
    if (failed()) return 0;
    database::Result<int64_t> n = database::Records<R>().count(dl(), filter);
    return check(n.status, failText) ? n.value : 0;
  }

  // --- writes --------------------------------------------------------------------
  // Before the request's first write, unless a store call of the request has been
  // answered already, the store must answer a ping: a store that has stopped
  // answering then gets no command it could still carry out after the route has
  // answered that it failed. (A store that stops between the two is the case
  // database/settle.h covers for inserts.)

  // Inserts the record; a failure answers 503 with failText (a record whose insert
  // may still land is taken back, database/settle.h). Whether it was stored.
  template <class R>
  bool insert(const R& rec, std::string_view failText) {
    if (!writable(failText)) return false;
    return check(database::Records<R>().insert(dl(), rec), failText);
  }
  // Takes back records this request stored before a later step failed, so that the
  // failure leaves nothing behind (in the background: the store is likely failing).
  template <class R>
  void retract(const models::ObjectId& id) {
    database::retract(database::Records<R>().collection(), id);
  }
  // Takes back a record this request stored, at once while the store answers (the
  // request's answer must already hold when the caller reads again), and in the
  // background when it does not.
  template <class R>
  void undo(const models::ObjectId& id) {
    if (!database::Records<R>().deleteOne(dl(), database::byId(id)).ok()) retract<R>(id);
  }

  // A "$set" of the fields on the first matching record; a failure answers 503
  // with failText. The number of records matched (0 or 1), or nothing on failure.
  template <class R>
  std::optional<int64_t> set(const database::Document& filter, const database::Document& fields,
                             std::string_view failText) {
    if (!writable(failText)) return std::nullopt;
    auto done = database::Records<R>().set(dl(), filter, fields);
    if (!check(done.status, failText)) return std::nullopt;
    return done.value.matched;
  }
  // The same with the record's updated_at set to now.
  template <class R>
  std::optional<int64_t> setStamped(const database::Document& filter, database::Document fields,
                                    std::string_view failText) {
    if (!writable(failText)) return std::nullopt;
    auto done = database::Records<R>().setStamped(dl(), filter, std::move(fields));
    if (!check(done.status, failText)) return std::nullopt;
    return done.value.matched;
  }
  // An update of many records; a failure answers 503 with failText. Whether it ran.
  template <class R>
  bool updateMany(const database::Document& filter, const database::Document& update,
                  std::string_view failText) {
    if (!writable(failText)) return false;
    return check(database::Records<R>().updateMany(dl(), filter, update).status, failText);
  }
  // Deletes the first matching record, or all of them; a failure answers 503 with
  // failText. The number deleted, or nothing on failure.
  template <class R>
  std::optional<int64_t> deleteOne(const database::Document& filter, std::string_view failText) {
    if (!writable(failText)) return std::nullopt;
    auto done = database::Records<R>().deleteOne(dl(), filter);
    if (!check(done.status, failText)) return std::nullopt;
    return done.value;
  }
  template <class R>
  std::optional<int64_t> deleteMany(const database::Document& filter, std::string_view failText) {
    if (!writable(failText)) return std::nullopt;
    auto done = database::Records<R>().deleteMany(dl(), filter);
    if (!check(done.status, failText)) return std::nullopt;
    return done.value;
  }
  // Deletes the record found before by the route: 404 with notFound when it is
  // gone meanwhile. Whether this request deleted it.
  template <class R>
  bool deleteFound(const models::ObjectId& id, std::string_view notFound,
                   std::string_view failText) {
    const auto n = deleteOne<R>(database::byId(id), failText);
    return n && require(*n > 0, 404, notFound);
  }

  // A stamped set of the record with that id, then the record as stored
  // afterwards: the route answers what is stored, never a record it could not
  // read. An update or read-back that matches nothing (the record is gone, say by a
  // concurrent deletion) answers 404; a failure of either, 503 (texts above).
  template <class R>
  R setAndReload(const models::ObjectId& id, database::Document fields, const UpdateTexts& texts) {
    return setAndReloadOne<R>(database::byId(id), std::move(fields), texts);
  }
  // The same for the first record that matches the filter.
  template <class R>
  R setAndReloadOne(const database::Document& filter, database::Document fields,
                    const UpdateTexts& texts) {
    const auto matched = setStamped<R>(filter, std::move(fields), texts.failed);
    if (!matched || !require(*matched > 0, 404, texts.notFound)) return R{};
    return mustFindOne<R>(filter, texts.notFound,
                          texts.reloadFailed.empty() ? texts.failed : texts.reloadFailed);
  }

  // --- access checks --------------------------------------------------------------
  // Membership: any role found admits the caller (0 and negative flags included).
  // Minimum role: the flags must reach min by hasPermission. No role found, and a
  // role below the minimum, answer 403 with the refusal text; a lookup that could
  // not ask the store answers 503 kAccessUnknown, since the answer is not known to
  // be no. Both give the caller's flags. teamAccess and projectAccess are either, by
  // whether a minimum is given, for routes whose minimum depends on the operation.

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

  // --- changes others see live ------------------------------------------------------
  // Each does nothing once the request has answered; what is stated is published
  // when the request ends, if its answer is a success.

  // Before the writes of a board change: this request's board writes and the
  // publication of its changes wait for other requests' on the same project, and
  // theirs for these, so that every subscriber gets the events in the order the
  // store made the writes, and the last event about a record shows it as stored.
  // Held until the request ends; one project per request. A board that stays busy
  // past the deadline answers 503 with failText.
  bool holdBoard(const models::ObjectId& projectId, std::string_view failText);
  // A change of the project's board whose data is the route's answer (the record as
  // the caller gets it), made by the caller.
  void changed(live::Kind what, const models::ObjectId& projectId);
  // A deletion from the project's board: its data is {"id": id}.
  void removed(live::Kind what, const models::ObjectId& projectId, const models::ObjectId& id);
  // A notification stored for its user.
  void notified(const models::Notification& n);
  // The user's membership (everyone's when nullopt) of the project or the team was
  // removed, or his role there changed (live::Access): the live sockets and
  // subscriptions that no longer have access end before the request answers.
  void projectAccessChanged(const models::ObjectId& projectId,
                            const std::optional<models::ObjectId>& user, live::Access how);
  void teamAccessChanged(const models::ObjectId& teamId,
                         const std::optional<models::ObjectId>& user, live::Access how);
  // The project is deleted: its subscriptions and whiteboard sockets end.
  void projectDeleted(const models::ObjectId& projectId);

  // --- store outcomes -------------------------------------------------------------

  // True when the call succeeded. Otherwise answers with the text: 503 when the
  // store could not be asked or did not carry the call out, 500 when it answered
  // otherwise (a stored document that does not decode, a broken unique rule the
  // route has no answer of its own for): asking again gives the same. A value the
  // store cannot keep is the request's: 400 with kRefusedText.
  bool check(const database::Status& status, std::string_view text) {
    if (!heard(status, text)) return false;
    if (status.ok()) return true;
    if (status.isRefused()) {
      fail(400, kRefusedText);
    } else {
      fail(500, text);
    }
    return false;
  }
  // Answers 500 with the text when the condition (no store outcome) does not hold.
  bool check(bool ok, std::string_view text) { return require(ok, 500, text); }

  // Answers {"error": text} with the status.
  void fail(int status, std::string_view text) { ctx_.error(status, text); }
  // Answers 503 {"error": text} with "Retry-After: 1": the store could not be asked
  // or did not carry the work out, and asking again soon may succeed.
  void unavailable(std::string_view text);

  // Notes that the store answered (any outcome but a store failure); a store
  // failure answers 503 with the text. Whether the request goes on. For the
  // outcomes of calls made outside the request's steps (side by side,
  // database/fanout.h), taken in their order once all have returned.
  bool heard(const database::Status& status, std::string_view text) {
    if (failed()) return false;
    if (status.isStoreFailure()) {
      unavailable(text);
      return false;
    }
    storeAnswered_ = true;
    return true;
  }

 private:
  bool writable(std::string_view failText);

  static database::Result<int64_t> noRole() { return {database::Status::notFound("not asked"), 0}; }
  int64_t admit(const database::Result<int64_t>& role, std::optional<int64_t> min,
                std::string_view refusal);

  // A change stated, with its data taken from the answer when answer is set.
  struct Stated {
    live::Event event;
    bool answer = false;
  };
  void state(live::Event event, bool answer = false);

  web::Ctx& ctx_;
  int seconds_;
  std::optional<database::Deadline> dl_;
  bool storeAnswered_ = false;
  models::ObjectId me_;
  std::unique_lock<std::timed_mutex> board_;
  std::vector<Stated> stated_;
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
