// The process-wide store handles and the operations handlers use.
//
// Connect() makes the client from MONGO_URI, pings the server within 10 seconds and
// sets Client and DB; every failure ends the process with a fatal log line.
//
// Every operation takes the caller's Deadline. A call made after the deadline has
// passed fails at once; a call still running when it passes fails as soon as it is
// reached, also when the server has stopped answering (every socket wait of the call
// is cut to the time that remains). Failures are values: a Status with its Code, or
// a Result that carries one. The typed handles of records are in records.h.
//
// All functions are safe to call from any thread; each call takes a client from the
// pool for its duration and gives it back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/bson.h"

namespace database {

// A point in time after which store calls fail. Made by the handler when it starts
// its store work; copies share the same point.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit);
  static Deadline seconds(int s) { return Deadline(std::chrono::seconds(s)); }

  bool expired() const;
  std::chrono::steady_clock::time_point at() const { return at_; }

 private:
  std::chrono::steady_clock::time_point at_;
};

// What a store call did. kNotFound is only given by the calls that look for one
// record; kDeadline when the call ran out of time (or started too late); kDuplicate
// when a write broke a unique index; kRefused when the store cannot keep a value of
// the call (a text with a NUL character, which a store on PostgreSQL cannot hold);
// kFailed for every other failure (a store error, an undecodable document, a value
// BSON cannot hold). The message is the driver's text of a failure, for logs and
// tests only.
enum class Code { kOk, kNotFound, kDeadline, kDuplicate, kRefused, kFailed };

// The message of a read whose query ran but one of whose documents does not decode
// as the record asked for (database/records.h).
inline constexpr const char* kUndecodable = "cannot decode document";

class Status {
 public:
  Status() = default;
  static Status success() { return {}; }
  // Absence; the message says what was looked for when it was no plain document.
  static Status notFound(std::string message = "no document matched") {
    return Status(Code::kNotFound, std::move(message));
  }
  static Status failure(std::string message) { return Status(Code::kFailed, std::move(message)); }
  static Status deadline(std::string message) {
    return Status(Code::kDeadline, std::move(message));
  }
  static Status duplicate(std::string message) {
    return Status(Code::kDuplicate, std::move(message));
  }
  static Status refused(std::string message) { return Status(Code::kRefused, std::move(message)); }

  Code code() const { return code_; }
  bool ok() const { return code_ == Code::kOk; }
  bool isNotFound() const { return code_ == Code::kNotFound; }
  bool isDuplicate() const { return code_ == Code::kDuplicate; }
  // The store answered that it cannot keep a value of the call: asking again with
  // the same values gives the same answer.
  bool isRefused() const { return code_ == Code::kRefused; }
  // Any failure other than absence.
  bool isFailure() const { return !ok() && !isNotFound(); }
  // A stored document that does not decode as the record asked for: asking again
  // gives the same answer.
  bool isUndecodable() const { return code_ == Code::kFailed && message_ == kUndecodable; }
  // The store was not asked, or did not carry the call out: the deadline passed,
  // the store could not be reached, or it answered with an error. Absence, a broken
  // unique rule, a value the store cannot keep and a document that does not decode
  // are answers, not this.
  bool isStoreFailure() const {
    return code_ == Code::kDeadline || (code_ == Code::kFailed && !isUndecodable());
  }
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_ = Code::kOk;
  std::string message_;
};

// A value with the status of the call that produced it. When the status is not ok
// the value is empty, except for finds: a read that stops part way keeps the
// records read before the failure.
template <class T>
struct Result {
  Status status;
  T value{};

  bool ok() const { return status.ok(); }
  Code code() const { return status.code(); }
};

// Whether a find got as far as its first batch: it succeeded, it read some records
// before it failed, or its query ran and only decoding a document failed.
template <class T>
bool started(const Result<std::vector<T>>& r) {
  return r.ok() || !r.value.empty() || r.status.message() == kUndecodable;
}

struct FindOptions {
  std::optional<Document> sort;        // for example Document().add("created_at", -1)
  std::optional<int64_t> limit;        // no limit when absent
  std::optional<Document> projection;  // all keys when absent
  std::optional<int64_t> batchSize;    // the store's choice when absent
};

struct Updated {
  int64_t matched = 0;
  int64_t modified = 0;
};

// A document as a scan hands it over, valid until the handler returns.
struct Scanned {
  const bson_t* doc;
};

// A collection by name, with documents in and out.
class Collection {
 public:
  Collection(std::string db, std::string name) : db_(std::move(db)), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  const std::string& db() const { return db_; }

  // kNotFound when nothing matched.
  Result<Document> findOne(const Deadline& dl, const Document& filter,
                           const FindOptions& opts = {}) const;
  Result<std::vector<Document>> find(const Deadline& dl, const Document& filter,
                                     const FindOptions& opts = {}) const;
  // Hands the matching documents to `each` one by one as the store sends them,
  // batch by batch, keeping none: for reads of many documents. Stops when `each`
  // returns false (the cursor is closed, and the read counts as done). A failure
  // part way leaves the documents handed before it handed.
  Status scan(const Deadline& dl, const Document& filter, const FindOptions& opts,
              const std::function<bool(const Scanned&)>& each) const;
  // A failed insert whose document has an _id may still be carried out by the
  // store later (the command may have reached it before the deadline cut the wait):
  // unless the failure rules that out, the document is taken back (settle.h).
  Status insertOne(const Deadline& dl, const Document& doc) const;
  Result<Updated> updateOne(const Deadline& dl, const Document& filter,
                            const Document& update) const;
  Result<Updated> updateMany(const Deadline& dl, const Document& filter,
                             const Document& update) const;
  // The number of documents deleted.
  Result<int64_t> deleteOne(const Deadline& dl, const Document& filter) const;
  Result<int64_t> deleteMany(const Deadline& dl, const Document& filter) const;
  Result<int64_t> countDocuments(const Deadline& dl, const Document& filter) const;
  // The documents an aggregation pipeline gives, read whole like a find's.
  Result<std::vector<Document>> aggregate(const Deadline& dl, const Array& pipeline) const;
  // Creates the index of those keys under that name unless it exists already.
  Status createIndex(const Deadline& dl, const Document& keys, const std::string& indexName,
                     bool unique) const;

 private:
  std::string db_;
  std::string name_;
};

// Makes the client, pings within 10 seconds, sets Client and DB; fatal on failure.
// Logs "Connecting to the store at <storeAddress>" first.
void Connect();

// The servers a connection string names, for the log: "host:port" of each host
// joined by ",", or the host name of a mongodb+srv string; never its user, password
// or options. nullopt when the string cannot be read.
std::optional<std::string> storeAddress(const std::string& uri);

// Ends the store client at the end of an orderly stop: stops taking back writes
// (settle.h), closes its connections and releases the driver. No store call may
// run or start afterwards.
void Disconnect();

// Whether the store answers a ping within dl.
Status ping(const Deadline& dl);

// What Connect does, without ending the process: makes the client from `uri`, pings
// the server (primary) within `dl`, retrying while it cannot be reached, and on
// success sets Client (destroying a previous one, so no store call may be
// running; the writes a previous client was to take back are dropped) and DB. On
// failure the message is the whole log text, "Failed to connect to MongoDB: ..." or
// "Failed to ping MongoDB: ...", and Client and DB are unchanged.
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

// An index the server keeps for a hot read, or for a uniqueness rule a handler has.
struct Index {
  std::string collection;
  std::string name;
  Document keys;  // for example Document().add("team_id", 1).add("user_id", 1)
  bool unique = false;
};

// Creates the indexes that do not exist yet, one after the other within dl. A
// failure (for example a unique index over records that already break the rule) is
// logged as "Failed to create index <name> on <collection>: <reason>" and the
// others are still made: the server works without them, only slower or without
// that guard.
void ensureIndexes(const std::vector<Index>& indexes, const Deadline& dl);

}  // namespace database
