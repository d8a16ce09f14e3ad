// The process-wide store handles and the operations handlers use.
//
// Connect() makes the client from MONGO_URI, pings the server within 10 seconds and
// sets Client and DB; every failure ends the process with a fatal log line.
//
// Every operation takes the caller's Deadline. A call made after the deadline has
// passed fails at once; a call still running when it passes fails as soon as it is
// reached, also when the server has stopped answering (every socket wait of the call
// is cut to the time that remains). Failures are values: Status, or a Result that
// carries one.
//
// All functions are safe to call from any thread; each call takes a client from the
// pool for its duration and gives it back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/bson.h"
#include "models/codec.h"
#include "models/types.h"

namespace database {

// A point in time after which store calls fail. Made by the handler when it starts
// its store work; copies share the same point.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit);
  static Deadline seconds(int s) { return Deadline(std::chrono::seconds(s)); }

  bool expired() const;
  // Milliseconds left, 0 when expired.
  int64_t remainingMs() const;
  std::chrono::steady_clock::time_point at() const { return at_; }

 private:
  std::chrono::steady_clock::time_point at_;
};

struct Status {
  bool ok = true;
  std::string message;  // the error text when !ok

  static Status success() { return {}; }
  static Status failure(std::string message) { return {false, std::move(message)}; }
  explicit operator bool() const { return ok; }
};

struct FindOptions {
  std::optional<Document> sort;        // for example Document().add("created_at", -1)
  std::optional<int64_t> limit;        // no limit when absent
  std::optional<Document> projection;  // all keys when absent
};

// The outcome of a find: `started` is false when the query could not be started (the
// first batch failed); `complete` is false when reading stopped at an error after
// that, in which case `docs` holds what was read before it.
struct FindResult {
  Status status;  // the first error met, if any
  bool started = false;
  bool complete = false;
  std::vector<Document> docs;
};

struct UpdateResult {
  Status status;
  int64_t matched = 0;
  int64_t modified = 0;
};

struct DeleteResult {
  Status status;
  int64_t deleted = 0;
};

struct CountResult {
  Status status;
  int64_t count = 0;
};

struct FindOneResult {
  Status status;                // !ok on a store failure or an undecodable document
  std::optional<Document> doc;  // empty when nothing matched
};

class Collection {
 public:
  Collection(std::string db, std::string name) : db_(std::move(db)), name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  FindOneResult findOne(const Deadline& dl, const Document& filter,
                        const FindOptions& opts = {}) const;
  FindResult find(const Deadline& dl, const Document& filter, const FindOptions& opts = {}) const;
  Status insertOne(const Deadline& dl, const Document& doc) const;
  UpdateResult updateOne(const Deadline& dl, const Document& filter, const Document& update) const;
  UpdateResult updateMany(const Deadline& dl, const Document& filter, const Document& update) const;
  DeleteResult deleteOne(const Deadline& dl, const Document& filter) const;
  DeleteResult deleteMany(const Deadline& dl, const Document& filter) const;
  CountResult countDocuments(const Deadline& dl, const Document& filter) const;

  // Typed forms: documents are coded by the record's field table. A stored document
  // that does not decode counts as a failed read.
  template <class R>
  Status insert(const Deadline& dl, const R& rec) const {
    return insertOne(dl, Document(models::toBson(rec)));
  }

  // ok with a value: found; ok without: none matched; !ok: failure.
  template <class R>
  std::pair<Status, std::optional<R>> findOneAs(const Deadline& dl, const Document& filter,
                                                const FindOptions& opts = {}) const {
    FindOneResult r = findOne(dl, filter, opts);
    if (!r.status.ok || !r.doc) return {r.status, std::nullopt};
    R rec{};
    if (!models::fromBson(r.doc->get(), rec))
      return {Status::failure("cannot decode document"), std::nullopt};
    return {Status::success(), std::move(rec)};
  }

  // Records of a find; `started`/`complete` as in FindResult. Documents that do not
  // decode end the read like a read error.
  template <class R>
  struct Records {
    Status status;
    bool started = false;
    bool complete = false;
    std::vector<R> records;
  };
  template <class R>
  Records<R> findAs(const Deadline& dl, const Document& filter,
                    const FindOptions& opts = {}) const {
    FindResult r = find(dl, filter, opts);
    Records<R> out{r.status, r.started, r.complete, {}};
    out.records.reserve(r.docs.size());
    for (const auto& d : r.docs) {
      R rec{};
      if (!models::fromBson(d.get(), rec)) {
        out.complete = false;
        if (out.status.ok) out.status = Status::failure("cannot decode document");
        break;
      }
      out.records.push_back(std::move(rec));
    }
    return out;
  }

 private:
  std::string db_;
  std::string name_;
};

// Makes the client, pings within 10 seconds, sets Client and DB; fatal on failure.
void Connect();

// What Connect does, without ending the process: makes the client from `uri`, pings
// the server (primary) within `dl`, retrying while it cannot be reached, and on
// success sets Client (destroying a previous one, so no store call may be running)
// and DB. On failure the message is the whole log text, "Failed to connect to
// MongoDB: ..." or "Failed to ping MongoDB: ...", and Client and DB are unchanged.
Status connectTo(const std::string& uri, const std::string& dbName, const Deadline& dl);

// The process-wide handles. Client is the connection string and client pool the
// process was started with; DB names the database selected by MONGO_DB_NAME.
struct ClientHandle;
extern ClientHandle* Client;
struct Database {
  std::string name;
};
extern Database DB;

// The collection of that name in DB. Does not contact the server or check the name.
Collection GetCollection(std::string_view name);

}  // namespace database
