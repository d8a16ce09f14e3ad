#include "database/database.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/settings.h"
#include "database/deadline_stream.h"
#include "database/pool.h"
#include "database/settle.h"
#include "log/log.h"

namespace database {

ClientHandle* Client = nullptr;
Database DB;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultUri = "mongodb://localhost:27017";
constexpr const char* kDefaultDbName = "vokt";
constexpr const char* kInvalidDocument = "invalid document: a value cannot be stored as BSON";
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::milliseconds(250);

// Set while a connection string is read only to be described: its errors are
// logged when the client is made from it.
thread_local bool describingUri = false;

// The driver writes its own diagnostics through this handler. Failures reach the
// caller as values, so only the driver's errors go to the process log.
void driverLog(mongoc_log_level_t level, const char*, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_ERROR || describingUri) return;
  logging::line(std::string("MongoDB driver: ") + (message ? message : ""));
}

void initDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(driverLog, nullptr);
  });
}

// Failures that leave a client's connection or view of the servers in doubt: the
// client is destroyed rather than reused. A single-threaded client that failed to
// reach a server also refuses to try that server again for five seconds; a new
// client tries at once.
bool connectionTrouble(const bson_error_t& e) {
  switch (e.domain) {
    case MONGOC_ERROR_STREAM:
    case MONGOC_ERROR_SERVER_SELECTION:
    case MONGOC_ERROR_PROTOCOL:
    case MONGOC_ERROR_CLIENT: return true;
    default: return false;
  }
}

// Failures worth another ping while the start-up deadline lasts: the server could
// not be reached (not running yet, refusing connections).
bool unreachable(const bson_error_t& e) {
  return e.domain == MONGOC_ERROR_SERVER_SELECTION || e.domain == MONGOC_ERROR_STREAM;
}

// The driver's text of a failure, with the reason a connection could not be opened
// when there was one.
std::string describe(const bson_error_t& e, const std::string& connect) {
  std::string msg = e.message;
  if (!connect.empty() && msg.find(connect) == std::string::npos) msg += " (" + connect + ")";
  return msg.empty() ? std::string("store call failed") : msg;
}

// A write that broke a unique index (MongoDB's DuplicateKey and its older forms).
bool isDuplicateKey(const bson_error_t& e) {
  return e.code == 11000 || e.code == 11001 || e.code == 12582;
}

// A value the store cannot keep: PostgreSQL holds no NUL character in its text, and
// a FerretDB on it answers a document or filter with one by PostgreSQL's error
// 22P05 ("unsupported Unicode escape sequence"), as an internal error.
bool refusesValue(const bson_error_t& e) {
  return std::strstr(e.message, "(SQLSTATE 22P05)") != nullptr;
}

bool mentionsDeadline(const std::string& text) {
  return text.find(kDeadlineExceeded) != std::string::npos;
}

// A call that ended at the deadline says so first, followed by what the driver met
// before it unless that was the deadline too.
std::string withDeadline(const std::string& text, bool deadlinePassed) {
  if (!deadlinePassed) return text;
  if (mentionsDeadline(text)) return kDeadlineExceeded;
  return std::string(kDeadlineExceeded) + ", last error: " + text;
}

// Runs one driver call on a lent client within the deadline. `body` returns false
// with `error` set on failure. *started, when given, tells whether body ran (and so
// may have sent its command).
template <class F>
Status runCall(const Deadline& dl, F&& body, bool* started = nullptr) {
  if (dl.expired()) return Status::deadline(kDeadlineExceeded);
  ClientHandle* handle = Client;
  if (!handle) return Status::failure("not connected to the store");
  bson_error_t error{};
  ClientLease lease(handle, &error);
  if (!lease.get()) return Status::failure(describe(error, {}));
  if (started) *started = true;
  bool ok;
  {
    DeadlineScope scope(dl.at());
    ok = body(lease.get(), &error);
  }
  if (ok) return Status::success();
  bool late = Clock::now() >= dl.at();
  if (late || connectionTrouble(error)) lease.discard();
  std::string text = withDeadline(describe(error, connectFailure()), late);
  if (late) return Status::deadline(std::move(text));
  if (isDuplicateKey(error)) return Status::duplicate(std::move(text));
  if (refusesValue(error)) return Status::refused(std::move(text));
  return Status::failure(std::move(text));
}

// A collection handle of a lent client, for the length of one call.
class CollectionRef {
 public:
  CollectionRef(mongoc_client_t* c, const std::string& db, const std::string& name)
      : coll_(mongoc_client_get_collection(c, db.c_str(), name.c_str())) {}
  ~CollectionRef() { mongoc_collection_destroy(coll_); }
  CollectionRef(const CollectionRef&) = delete;
  CollectionRef& operator=(const CollectionRef&) = delete;
  mongoc_collection_t* get() const { return coll_; }

 private:
  mongoc_collection_t* coll_;
};

int64_t replyCount(const bson_t& reply, const char* key) {
  bson_iter_t it;
  if (bson_iter_init_find(&it, &reply, key) && BSON_ITER_HOLDS_NUMBER(&it))
    return bson_iter_as_int64(&it);
  return 0;
}

bool optionalValid(const std::optional<Document>& d) {
  return !d || d->valid();
}

// Reads every document of the cursor into out and destroys the cursor; false with
// `error` set when the cursor failed.
bool drain(mongoc_cursor_t* cursor, std::vector<Document>& out, bson_error_t* error) {
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor, &doc)) out.push_back(Document::fromBson(doc));
  bool ok = !mongoc_cursor_error(cursor, error);
  mongoc_cursor_destroy(cursor);
  return ok;
}

Result<std::vector<Document>> runFind(const Deadline& dl, const std::string& db,
                                      const std::string& name, const Document& filter,
                                      const FindOptions& opts, std::optional<int64_t> limit) {
  Result<std::vector<Document>> out;
  if (!filter.valid() || !optionalValid(opts.sort) || !optionalValid(opts.projection)) {
    out.status = Status::failure(kInvalidDocument);
    return out;
  }
  out.status = runCall(dl, [&](mongoc_client_t* c, bson_error_t* error) {
    CollectionRef coll(c, db, name);
    bson_t findOpts = BSON_INITIALIZER;
    if (opts.sort) bson_append_document(&findOpts, "sort", -1, opts.sort->get());
    if (limit) bson_append_int64(&findOpts, "limit", -1, *limit);
    if (opts.projection) bson_append_document(&findOpts, "projection", -1, opts.projection->get());
    if (opts.batchSize) bson_append_int64(&findOpts, "batchSize", -1, *opts.batchSize);
    bool ok = drain(mongoc_collection_find_with_opts(coll.get(), filter.get(), &findOpts, nullptr),
                    out.value, error);
    bson_destroy(&findOpts);
    return ok;
  });
  return out;
}

using UpdateFn = bool (*)(mongoc_collection_t*, const bson_t*, const bson_t*, const bson_t*,
                          bson_t*, bson_error_t*);
using DeleteFn = bool (*)(mongoc_collection_t*, const bson_t*, const bson_t*, bson_t*,
                          bson_error_t*);

Result<Updated> runUpdate(const Deadline& dl, const std::string& db, const std::string& name,
                          const Document& filter, const Document& update, UpdateFn fn) {
  Result<Updated> out;
  if (!filter.valid() || !update.valid()) {
    out.status = Status::failure(kInvalidDocument);
    return out;
  }
  out.status = runCall(dl, [&](mongoc_client_t* c, bson_error_t* error) {
    CollectionRef coll(c, db, name);
    bson_t reply;
    bool ok = fn(coll.get(), filter.get(), update.get(), nullptr, &reply, error);
    if (ok) {
      out.value.matched = replyCount(reply, "matchedCount");
      out.value.modified = replyCount(reply, "modifiedCount");
    }
    bson_destroy(&reply);
    return ok;
  });
  return out;
}

Result<int64_t> runDelete(const Deadline& dl, const std::string& db, const std::string& name,
                          const Document& filter, DeleteFn fn) {
  Result<int64_t> out;
  if (!filter.valid()) {
    out.status = Status::failure(kInvalidDocument);
    return out;
  }
  out.status = runCall(dl, [&](mongoc_client_t* c, bson_error_t* error) {
    CollectionRef coll(c, db, name);
    bson_t reply;
    bool ok = fn(coll.get(), filter.get(), nullptr, &reply, error);
    if (ok) out.value = replyCount(reply, "deletedCount");
    bson_destroy(&reply);
    return ok;
  });
  return out;
}

// The ObjectId under _id, when the document has one.
std::optional<models::ObjectId> documentId(const Document& doc) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc.get(), "_id") || !BSON_ITER_HOLDS_OID(&it)) return std::nullopt;
  models::ObjectId id;
  std::memcpy(id.bytes.data(), bson_iter_oid(&it)->bytes, id.bytes.size());
  return id;
}

bool pingCommand(mongoc_client_t* c, bson_error_t* error) {
  bson_t cmd = BSON_INITIALIZER;
  BSON_APPEND_INT32(&cmd, "ping", 1);
  mongoc_read_prefs_t* primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
  bool ok = mongoc_client_command_simple(c, "admin", &cmd, primary, nullptr, error);
  mongoc_read_prefs_destroy(primary);
  bson_destroy(&cmd);
  return ok;
}

}  // namespace

Deadline::Deadline(std::chrono::milliseconds limit) : at_(Clock::now() + limit) {}

bool Deadline::expired() const {
  return Clock::now() >= at_;
}

Result<std::vector<Document>> Collection::find(const Deadline& dl, const Document& filter,
                                               const FindOptions& opts) const {
  return runFind(dl, db_, name_, filter, opts, opts.limit);
}

Status Collection::scan(const Deadline& dl, const Document& filter, const FindOptions& opts,
                        const std::function<bool(const Scanned&)>& each) const {
  if (!filter.valid() || !optionalValid(opts.sort) || !optionalValid(opts.projection)) {
    return Status::failure(kInvalidDocument);
  }
  return runCall(dl, [&](mongoc_client_t* c, bson_error_t* error) {
    CollectionRef coll(c, db_, name_);
    bson_t findOpts = BSON_INITIALIZER;
    if (opts.sort) bson_append_document(&findOpts, "sort", -1, opts.sort->get());
    if (opts.limit) bson_append_int64(&findOpts, "limit", -1, *opts.limit);
    if (opts.projection) bson_append_document(&findOpts, "projection", -1, opts.projection->get());
    if (opts.batchSize) bson_append_int64(&findOpts, "batchSize", -1, *opts.batchSize);
    mongoc_cursor_t* cursor =
        mongoc_collection_find_with_opts(coll.get(), filter.get(), &findOpts, nullptr);
    bson_destroy(&findOpts);
    const bson_t* doc = nullptr;
    bool more = true;
    while (more && mongoc_cursor_next(cursor, &doc)) more = each(Scanned{doc});
    const bool ok = !more || !mongoc_cursor_error(cursor, error);
    mongoc_cursor_destroy(cursor);
    return ok;
  });
}

Result<Document> Collection::findOne(const Deadline& dl, const Document& filter,
                                     const FindOptions& opts) const {
  Result<std::vector<Document>> r = runFind(dl, db_, name_, filter, opts, int64_t{1});
  Result<Document> out;
  if (!r.ok()) {
    out.status = std::move(r.status);
  } else if (r.value.empty()) {
    out.status = Status::notFound();
  } else {
    out.value = std::move(r.value.front());
  }
  return out;
}

Status Collection::insertOne(const Deadline& dl, const Document& doc) const {
  if (!doc.valid()) return Status::failure(kInvalidDocument);
  bool started = false;
  Status st = runCall(
      dl,
      [&](mongoc_client_t* c, bson_error_t* error) {
        CollectionRef coll(c, db_, name_);
        return mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, error);
      },
      &started);
  // A refused duplicate or value was not stored; any other failure after the
  // command may have gone out leaves open whether the store still carries it out.
  if (!st.ok() && !st.isDuplicate() && !st.isRefused() && started) {
    if (auto id = documentId(doc)) retract(*this, *id);
  }
  return st;
}

Result<Updated> Collection::updateOne(const Deadline& dl, const Document& filter,
                                      const Document& update) const {
  return runUpdate(dl, db_, name_, filter, update, mongoc_collection_update_one);
}

Result<Updated> Collection::updateMany(const Deadline& dl, const Document& filter,
                                       const Document& update) const {
  return runUpdate(dl, db_, name_, filter, update, mongoc_collection_update_many);
}

Result<int64_t> Collection::deleteOne(const Deadline& dl, const Document& filter) const {
  return runDelete(dl, db_, name_, filter, mongoc_collection_delete_one);
}

Result<int64_t> Collection::deleteMany(const Deadline& dl, const Document& filter) const {
  return runDelete(dl, db_, name_, filter, mongoc_collection_delete_many);
}

Result<int64_t> Collection::countDocuments(const Deadline& dl, const Document& filter) const {
  Result<int64_t> out;
  if (!filter.valid()) {
    out.status = Status::failure(kInvalidDocument);
    return out;
  }
  out.status = runCall(dl, [&](mongoc_client_t* c, bson_error_t* error) {
    CollectionRef coll(c, db_, name_);
    int64_t n = mongoc_collection_count_documents(coll.get(), filter.get(), nullptr, nullptr,
                                                  nullptr, error);
    if (n < 0) return false;
    out.value = n;
    return true;
  });
  return out;
}

Result<std::vector<Document>> Collection::aggregate(const Deadline& dl,
                                                    const Array& pipeline) const {
  Result<std::vector<Document>> out;
  if (!pipeline.valid()) {
    out.status = Status::failure(kInvalidDocument);
    return out;
  }
  out.status = runCall(dl, [&](mongoc_client_t* c, bson_error_t* error) {
    CollectionRef coll(c, db_, name_);
    return drain(mongoc_collection_aggregate(coll.get(), MONGOC_QUERY_NONE, pipeline.get(), nullptr,
                                             nullptr),
                 out.value, error);
  });
  return out;
}

Status Collection::createIndex(const Deadline& dl, const Document& keys,
                               const std::string& indexName, bool unique) const {
  if (!keys.valid()) return Status::failure(kInvalidDocument);
  Document spec = Document().add("key", keys).add("name", indexName);
  if (unique) spec.add("unique", true);
  Array list;
  list.push(spec);
  Document cmd = Document().add("createIndexes", name_).add("indexes", list);
  return runCall(dl, [&](mongoc_client_t* c, bson_error_t* error) {
    CollectionRef coll(c, db_, name_);
    bson_t reply;
    bool ok =
        mongoc_collection_write_command_with_opts(coll.get(), cmd.get(), nullptr, &reply, error);
    bson_destroy(&reply);
    return ok;
  });
}

void ensureIndexes(const std::vector<Index>& indexes, const Deadline& dl) {
  for (const Index& ix : indexes) {
    Status st = GetCollection(ix.collection).createIndex(dl, ix.keys, ix.name, ix.unique);
    if (!st.ok()) {
      logging::printf("Failed to create index {} on {}: {}", ix.name, ix.collection, st.message());
    }
  }
}

Status connectTo(const std::string& uri, const std::string& dbName, const Deadline& dl) {
  initDriver();
  bson_error_t error{};
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri.c_str(), &error);
  if (!parsed)
    return Status::failure(std::string("Failed to connect to MongoDB: ") + error.message);
  auto handle = std::make_unique<ClientHandle>(parsed);

  // Like a driver whose server selection waits for its context, keep pinging while
  // the server cannot be reached, until the deadline. Each try uses a new client:
  // one that has failed to reach a server waits five seconds before trying again.
  // The failure reported is the last one met before the deadline cut the tries.
  std::string last;
  for (;;) {
    mongoc_client_t* c = handle->acquire(&error);
    if (!c) return Status::failure(std::string("Failed to connect to MongoDB: ") + error.message);
    bool ok;
    {
      DeadlineScope scope(dl.at());
      ok = pingCommand(c, &error);
    }
    if (ok) {
      handle->release(c, true);
      break;
    }
    std::string text = describe(error, connectFailure());
    handle->release(c, false);
    if (last.empty() || !mentionsDeadline(text)) last = text;
    bool late = dl.expired();
    if (late || !unreachable(error))
      return Status::failure("Failed to ping MongoDB: " + withDeadline(last, late));
    std::this_thread::sleep_for(std::min<Clock::duration>(kRetryPause, dl.at() - Clock::now()));
    if (dl.expired()) return Status::failure("Failed to ping MongoDB: " + withDeadline(last, true));
  }

  stopRetracting();
  std::unique_ptr<ClientHandle> previous(Client);
  Client = handle.release();
  DB.name = dbName;
  return Status::success();
}

std::optional<std::string> storeAddress(const std::string& uri) {
  initDriver();
  bson_error_t error{};
  describingUri = true;
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri.c_str(), &error);
  describingUri = false;
  if (!parsed) return std::nullopt;
  std::string out;
  if (const char* srv = mongoc_uri_get_srv_hostname(parsed)) {
    out = srv;
  } else {
    for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(parsed); h != nullptr; h = h->next) {
      if (!out.empty()) out += ',';
      out += h->host_and_port;
    }
  }
  mongoc_uri_destroy(parsed);
  return out;
}

void Connect() {
  const std::string uri = base::settingOr("MONGO_URI", kDefaultUri);
  // A malformed string gets its fatal line from connectTo, without this one.
  if (auto address = storeAddress(uri)) logging::printf("Connecting to the store at {}", *address);
  Deadline dl(kConnectTimeout);
  Status st = connectTo(uri, base::settingOr("MONGO_DB_NAME", kDefaultDbName), dl);
  if (!st.ok()) logging::fatal(st.message());
  std::fputs("Successfully connected to MongoDB!\n", stdout);
  std::fflush(stdout);
}

void Disconnect() {
  stopRetracting();
  delete Client;
  Client = nullptr;
  mongoc_cleanup();
}

Status ping(const Deadline& dl) {
  return runCall(dl, pingCommand);
}

Collection GetCollection(std::string_view name) {
  return Collection(DB.name, std::string(name));
}

}  // namespace database
