// The BSON builder, and the store layer against a real store process.
//
// The store tests start their own store (the binary named by VOKT_STORE_BIN) on a
// free loopback port in a temporary folder, one per test. Without it, the tests
// that need no process control run against VOKT_TEST_MONGO_URI when that is set;
// otherwise they are skipped.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "database/bson.h"
#include "database/database.h"
#include "database/records.h"
#include "database/settle.h"
#include "models/records.h"
#include "store_process.h"

namespace database {
namespace {

using Clock = std::chrono::steady_clock;
using testing_store::freePort;
using testing_store::StoreProcess;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bson_type_t typeOf(const Document& d, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, d.get(), key)) return BSON_TYPE_EOD;
  return bson_iter_type(&it);
}

// ---- BSON builder ----

TEST(BsonBuilder, IntegersUseThirtyTwoBitsWhenTheyFit) {
  struct Case {
    int64_t value;
    bson_type_t type;
  };
  const Case cases[] = {
      {0, BSON_TYPE_INT32},
      {5, BSON_TYPE_INT32},
      {std::numeric_limits<int32_t>::max(), BSON_TYPE_INT32},
      {std::numeric_limits<int32_t>::min(), BSON_TYPE_INT32},
      {int64_t{std::numeric_limits<int32_t>::max()} + 1, BSON_TYPE_INT64},
      {int64_t{std::numeric_limits<int32_t>::min()} - 1, BSON_TYPE_INT64},
      {std::numeric_limits<int64_t>::max(), BSON_TYPE_INT64},
  };
  for (const Case& c : cases) {
    Document d;
    d.add("v", c.value);
    EXPECT_EQ(typeOf(d, "v"), c.type) << c.value;
    bson_iter_t it;
    bson_iter_init_find(&it, d.get(), "v");
    EXPECT_EQ(bson_iter_as_int64(&it), c.value);
  }
}

TEST(BsonBuilder, WritesEveryKindInOrder) {
  models::ObjectId id = *models::ObjectId::parse("0123456789abcdef01234567");
  Document d;
  d.add("id", id)
      .add("s", "text")
      .add("b", true)
      .add("i", 7)
      .add("f", 1.5)
      .add("t", models::Time::fromMillis(1700000000123))
      .add("r", Regex{"^ab", "mi"})
      .add("d", Document().add("$exists", false))
      .add("a", Array().push("x").push(id).push(Document().add("k", int64_t{3000000000})))
      .addNull("n");
  EXPECT_TRUE(d.valid());
  EXPECT_EQ(d.toJson(),
            "{ \"id\" : { \"$oid\" : \"0123456789abcdef01234567\" }, \"s\" : \"text\", "
            "\"b\" : true, \"i\" : { \"$numberInt\" : \"7\" }, "
            "\"f\" : { \"$numberDouble\" : \"1.5\" }, "
            "\"t\" : { \"$date\" : { \"$numberLong\" : \"1700000000123\" } }, "
            "\"r\" : { \"$regularExpression\" : { \"pattern\" : \"^ab\", \"options\" : \"im\" } }, "
            "\"d\" : { \"$exists\" : false }, "
            "\"a\" : [ \"x\", { \"$oid\" : \"0123456789abcdef01234567\" }, "
            "{ \"k\" : { \"$numberLong\" : \"3000000000\" } } ], \"n\" : null }");
  // Array keys are the decimal indexes.
  bson_iter_t it, child;
  ASSERT_TRUE(bson_iter_init_find(&it, d.get(), "a") && bson_iter_recurse(&it, &child));
  std::vector<std::string> keys;
  while (bson_iter_next(&child)) keys.push_back(bson_iter_key(&child));
  EXPECT_EQ(keys, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(BsonBuilder, CopiesAreDeepAndOwnershipIsTaken) {
  Document a = Document().add("k", 1);
  Document b = a;
  b.add("extra", 2);
  EXPECT_EQ(bson_count_keys(a.get()), 1u);
  EXPECT_EQ(bson_count_keys(b.get()), 2u);

  Document moved = std::move(b);
  EXPECT_EQ(bson_count_keys(moved.get()), 2u);
  a = moved;
  EXPECT_EQ(bson_count_keys(a.get()), 2u);

  bson_t* raw = bson_new();
  BSON_APPEND_UTF8(raw, "x", "y");
  Document owned(raw);  // freed by the Document, not here
  Document copy = Document::fromBson(owned.get());
  EXPECT_NE(copy.get(), owned.get());
  EXPECT_EQ(copy.toJson(), owned.toJson());
  EXPECT_TRUE(Document().empty());
  EXPECT_FALSE(owned.empty());
}

TEST(BsonBuilder, ValuesBsonCannotHoldMakeTheDocumentInvalid) {
  Document bad = Document().add("r", Regex{std::string("a\0b", 3), ""});
  EXPECT_FALSE(bad.valid());
  EXPECT_EQ(typeOf(bad, "r"), BSON_TYPE_EOD);
  EXPECT_FALSE(Document().add(std::string_view("k\0b", 3), 1).add("x", 1).valid());
  // Invalidity travels to every document that holds the bad one.
  EXPECT_FALSE(Document().add("user_id", 1).add("$or", Array().push(bad)).valid());
  EXPECT_FALSE(Document().add("outer", Document().add("inner", bad)).valid());
  // Text values may hold any bytes.
  EXPECT_TRUE(Document().add("s", std::string_view("a\0b", 3)).valid());

  // The store layer refuses to send such a filter rather than drop the key.
  Collection c("db", "items");
  Deadline dl = Deadline::seconds(10);
  EXPECT_EQ(c.find(dl, bad).code(), Code::kFailed);
  EXPECT_EQ(c.deleteMany(dl, bad).code(), Code::kFailed);
  EXPECT_EQ(c.updateMany(dl, Document(), Document().add("$set", bad)).code(), Code::kFailed);
  EXPECT_NE(c.countDocuments(dl, bad).status.message().find("invalid document"), std::string::npos);
}

TEST(DeadlineTest, CountsDown) {
  auto before = Clock::now();
  Deadline dl(std::chrono::milliseconds(200));
  EXPECT_FALSE(dl.expired());
  EXPECT_GE(dl.at(), before + std::chrono::milliseconds(200));
  EXPECT_LE(dl.at(), Clock::now() + std::chrono::milliseconds(200));
  Deadline past(std::chrono::milliseconds(-5));
  EXPECT_TRUE(past.expired());
}

// ---- connecting ----

TEST(ConnectTo, NothingListeningFailsAtTheDeadline) {
  int port = freePort();
  ASSERT_GT(port, 0);
  ClientHandle* before = Client;
  auto start = Clock::now();
  Status st = connectTo("mongodb://127.0.0.1:" + std::to_string(port), "vokt_test",
                        Deadline(std::chrono::seconds(2)));
  double took = secondsSince(start);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("Failed to ping MongoDB: ", 0), 0u) << st.message();
  EXPECT_NE(st.message().find("context deadline exceeded"), std::string::npos) << st.message();
  EXPECT_GE(took, 1.8);
  EXPECT_LT(took, 4.0);
  EXPECT_EQ(Client, before);
}

TEST(ConnectTo, MalformedConnectionStringFailsAtOnce) {
  ClientHandle* before = Client;
  for (const char* uri : {"http://127.0.0.1:27017", "mongodb://127.0.0.1:notaport", "mongodb://"}) {
    auto start = Clock::now();
    Status st = connectTo(uri, "vokt_test", Deadline::seconds(10));
    EXPECT_LT(secondsSince(start), 1.0) << uri;
    EXPECT_FALSE(st.ok()) << uri;
    const std::string prefix = "Failed to connect to MongoDB: ";
    EXPECT_EQ(st.message().rfind(prefix, 0), 0u) << st.message();
    EXPECT_GT(st.message().size(), prefix.size()) << uri;
  }
  EXPECT_EQ(Client, before);
}

TEST(StoreAddress, NamesTheServersWithoutCredentialsOrOptions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mongodb://localhost:27017", "localhost:27017"},
      {"mongodb://127.0.0.1", "127.0.0.1:27017"},
      {"mongodb://alice:s3cret@db.example.com:27018/vokt?authSource=admin&tls=true",
       "db.example.com:27018"},
      {"mongodb://u:p@a.example.com:1,b.example.com:2/?replicaSet=rs0",
       "a.example.com:1,b.example.com:2"},
      {"mongodb://[::1]:27019", "[::1]:27019"},
      {"mongodb://%2Ftmp%2Fmongodb-27017.sock", "/tmp/mongodb-27017.sock"},
      {"mongodb+srv://alice:s3cret@cluster0.example.net/vokt", "cluster0.example.net"},
  };
  for (const auto& [uri, want] : cases) {
    EXPECT_EQ(storeAddress(uri).value_or("(none)"), want) << uri;
  }
  for (const char* uri : {"http://127.0.0.1:27017", "mongodb://", "notmongo://what"}) {
    EXPECT_FALSE(storeAddress(uri).has_value()) << uri;
  }
}

TEST(ConnectDeathTest, MalformedMongoUriEndsTheProcess) {
  EXPECT_EXIT(
      {
        setenv("MONGO_URI", "http://127.0.0.1:27017", 1);
        Connect();
      },
      ::testing::ExitedWithCode(1), "Failed to connect to MongoDB: ");
}

// ---- against a store ----

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("VOKT_STORE_BIN");
    const char* uri = std::getenv("VOKT_TEST_MONGO_URI");
    std::string target;
    if (bin && *bin) {
      store_ = std::make_unique<StoreProcess>();
      std::string why;
      ASSERT_TRUE(store_->start(bin, &why)) << why;
      target = store_->uri();
    } else if (uri && *uri) {
      target = uri;
    } else {
      GTEST_SKIP() << "set VOKT_STORE_BIN (or VOKT_TEST_MONGO_URI) to run the store tests";
    }
    static std::atomic<int> counter{0};
    dbName_ = "vokt_dbtest_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    Status st = connectTo(target, dbName_, Deadline::seconds(10));
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_EQ(DB.name, dbName_);
  }

  std::unique_ptr<StoreProcess> store_;
  std::string dbName_;
};

// Connect reads its settings from the environment, where an empty value counts as
// unset, and announces success on standard output.
TEST_F(StoreTest, ConnectReadsTheEnvironment) {
  std::string uri = store_ ? store_->uri() : std::getenv("VOKT_TEST_MONGO_URI");
  setenv("MONGO_URI", uri.c_str(), 1);
  setenv("MONGO_DB_NAME", "", 1);
  ::testing::internal::CaptureStdout();
  Connect();
  std::string out = ::testing::internal::GetCapturedStdout();
  unsetenv("MONGO_URI");
  unsetenv("MONGO_DB_NAME");
  EXPECT_EQ(out, "Successfully connected to MongoDB!\n");
  EXPECT_EQ(DB.name, "vokt");
  EXPECT_EQ(GetCollection("users").name(), "users");
  EXPECT_TRUE(GetCollection("users").countDocuments(Deadline::seconds(10), Document()).status.ok());
}

std::vector<std::string> names(const std::vector<Document>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) {
    bson_iter_t it;
    out.push_back(bson_iter_init_find(&it, d.get(), "name") && BSON_ITER_HOLDS_UTF8(&it)
                      ? bson_iter_utf8(&it, nullptr)
                      : "?");
  }
  return out;
}

TEST_F(StoreTest, RoundTrips) {
  Collection items = GetCollection("items");
  Deadline dl = Deadline::seconds(10);
  for (auto [name, n, tag] : {std::tuple{"a", 1, "x"}, {"b", 2, "x"}, {"c", 3, "y"}}) {
    Status st = items.insertOne(dl, Document().add("name", name).add("n", n).add("tag", tag));
    ASSERT_TRUE(st.ok()) << st.message();
  }

  FindOptions opts;
  opts.sort = Document().add("n", -1);
  opts.limit = 2;
  opts.projection = Document().add("name", 1);
  auto r = items.find(dl, Document(), opts);
  ASSERT_TRUE(r.ok()) << r.status.message();
  EXPECT_TRUE(started(r));
  EXPECT_EQ(names(r.value), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(typeOf(r.value[0], "n"), BSON_TYPE_EOD);
  EXPECT_EQ(typeOf(r.value[0], "_id"), BSON_TYPE_OID);  // made by the client on insert

  auto none = items.find(dl, Document().add("tag", "nothing"));
  EXPECT_TRUE(none.ok() && started(none) && none.value.empty());

  FindOptions first;
  first.sort = Document().add("n", 1);
  Result<Document> one = items.findOne(dl, Document().add("tag", "x"), first);
  ASSERT_EQ(one.code(), Code::kOk);
  EXPECT_EQ(names({one.value}), std::vector<std::string>{"a"});
  Result<Document> missing = items.findOne(dl, Document().add("name", "zzz"));
  EXPECT_EQ(missing.code(), Code::kNotFound);
  EXPECT_TRUE(missing.status.isNotFound());
  EXPECT_FALSE(missing.status.isFailure());

  Result<Updated> u = items.updateOne(dl, Document().add("name", "a"),
                                      Document().add("$set", Document().add("tag", "z")));
  ASSERT_TRUE(u.ok()) << u.status.message();
  EXPECT_EQ(u.value.matched, 1);
  EXPECT_EQ(u.value.modified, 1);
  u = items.updateOne(dl, Document().add("name", "a"),
                      Document().add("$set", Document().add("tag", "z")));
  EXPECT_EQ(u.value.matched, 1);
  EXPECT_EQ(u.value.modified, 0);
  u = items.updateMany(dl, Document().add("n", Document().add("$gte", 2)),
                       Document().add("$set", Document().add("tag", "w")));
  EXPECT_EQ(u.value.matched, 2);
  EXPECT_EQ(u.value.modified, 2);
  // Matching nothing is not "not found": only the finds of one record say that.
  u = items.updateOne(dl, Document().add("name", "none"),
                      Document().add("$set", Document().add("tag", "q")));
  EXPECT_EQ(u.code(), Code::kOk);
  EXPECT_EQ(u.value.matched, 0);
  // An update without operators is refused by the driver, as a value.
  EXPECT_EQ(items.updateOne(dl, Document().add("name", "a"), Document().add("tag", "v")).code(),
            Code::kFailed);

  Result<int64_t> cnt = items.countDocuments(dl, Document().add("tag", "w"));
  ASSERT_TRUE(cnt.ok()) << cnt.status.message();
  EXPECT_EQ(cnt.value, 2);

  Result<int64_t> del = items.deleteOne(dl, Document().add("tag", "w"));
  EXPECT_TRUE(del.ok());
  EXPECT_EQ(del.value, 1);
  del = items.deleteMany(dl, Document());
  EXPECT_EQ(del.value, 2);
  EXPECT_EQ(items.countDocuments(dl, Document()).value, 0);
  EXPECT_EQ(GetCollection("never_written").countDocuments(dl, Document()).value, 0);
}

// A text with a NUL character: a store on PostgreSQL cannot keep it and says so, an
// answer (asking again gives the same), not a store failure; SQLite keeps it.
TEST_F(StoreTest, ATextTheStoreCannotKeepIsRefused) {
  Collection items = GetCollection("items");
  Deadline dl = Deadline::seconds(10);
  const std::string nul("a\0b", 3);
  Status st = items.insertOne(dl, Document().add("name", nul));
  const char* backend = std::getenv("VOKT_STORE_BACKEND");
  if (backend && std::string(backend) == "sqlite") {
    EXPECT_TRUE(st.ok()) << st.message();
    return;
  }
  EXPECT_TRUE(st.isRefused()) << st.message();
  EXPECT_FALSE(st.isStoreFailure());
  Result<int64_t> n = items.countDocuments(dl, Document());
  ASSERT_TRUE(n.ok()) << n.status.message();
  EXPECT_EQ(n.value, 0);
  EXPECT_TRUE(items.find(dl, Document().add("name", nul)).status.isRefused());
}

TEST_F(StoreTest, TypedRecordsRoundTrip) {
  const Records<models::User> users;
  Deadline dl = Deadline::seconds(10);
  models::User u;
  u.ID = models::ObjectId::generate();
  u.Name = "Ada";
  u.Email = "ada@example.com";
  u.PasswordHash = "hash";
  u.CreatedAt = models::Time::fromMillis(1700000000123);
  u.UpdatedAt = u.CreatedAt;
  ASSERT_TRUE(users.insert(dl, u).ok());

  auto got = users.findOne(dl, where(&models::User::Email, "ada@example.com"));
  ASSERT_TRUE(got.ok()) << got.status.message();
  EXPECT_EQ(got.value.ID, u.ID);
  EXPECT_EQ(got.value.Name, "Ada");
  EXPECT_EQ(got.value.PasswordHash, "hash");
  EXPECT_EQ(got.value.CreatedAt, u.CreatedAt);
  EXPECT_TRUE(got.value.AvatarURL.empty());
  EXPECT_EQ(users.findById(dl, u.ID).value.Email, "ada@example.com");

  EXPECT_EQ(users.findOne(dl, where(&models::User::Email, "nobody")).code(), Code::kNotFound);
  EXPECT_EQ(users.findById(dl, models::ObjectId::generate()).code(), Code::kNotFound);

  // A stamped set changes the named fields and updated_at; the read-back shows them.
  auto done = users.setAndReload(dl, u.ID, Fields<models::User>().add(&models::User::Name, "Eve"));
  ASSERT_TRUE(done.set.ok() && done.record.ok());
  EXPECT_EQ(done.set.value.matched, 1);
  EXPECT_EQ(done.record.value.Name, "Eve");
  EXPECT_GT(done.record.value.UpdatedAt, u.UpdatedAt);
  EXPECT_EQ(done.record.value.CreatedAt, u.CreatedAt);
  auto gone = users.setAndReload(dl, models::ObjectId::generate(), Fields<models::User>());
  EXPECT_TRUE(gone.set.ok());
  EXPECT_EQ(gone.set.value.matched, 0);
  EXPECT_EQ(gone.record.code(), Code::kNotFound);

  // A stored document whose key has the wrong type does not decode: a failure, not
  // absence.
  ASSERT_TRUE(users.collection()
                  .insertOne(dl, Document().add("name", 5).add("email", "z@example.com"))
                  .ok());
  FindOptions byEmail;
  byEmail.sort = Document().add("email", 1);
  auto all = users.find(dl, Document(), byEmail);
  EXPECT_TRUE(started(all));
  EXPECT_EQ(all.code(), Code::kFailed);
  ASSERT_EQ(all.value.size(), 1u);
  EXPECT_EQ(all.value[0].Email, "ada@example.com");
  auto bad = users.findOne(dl, where(&models::User::Email, "z@example.com"));
  EXPECT_EQ(bad.code(), Code::kFailed);
  EXPECT_TRUE(bad.value.Email.empty());
  EXPECT_EQ(users.count(dl, Document()).value, 2);
}

TEST_F(StoreTest, CountsPerValueInOneCall) {
  const Records<models::TeamMember> members;
  Deadline dl = Deadline::seconds(10);
  const models::ObjectId a = models::ObjectId::generate(), b = models::ObjectId::generate(),
                         c = models::ObjectId::generate();
  for (auto [team, n] : {std::pair{a, 3}, {b, 1}, {c, 2}}) {
    for (int i = 0; i < n; ++i) {
      models::TeamMember m;
      m.TeamID = team;
      m.UserID = models::ObjectId::generate();
      ASSERT_TRUE(members.insert(dl, m).ok());
    }
  }
  Array ids;
  ids.push(a).push(b).push(models::ObjectId::generate());
  auto counts = members.countBy(dl, where(&models::TeamMember::TeamID, Document().add("$in", ids)),
                                &models::TeamMember::TeamID);
  ASSERT_TRUE(counts.ok()) << counts.status.message();
  EXPECT_EQ(counts.value, (std::map<models::ObjectId, int64_t>{{a, 3}, {b, 1}}));

  auto none = members.countBy(dl, where(&models::TeamMember::TeamID, models::ObjectId{}),
                              &models::TeamMember::TeamID);
  EXPECT_TRUE(none.ok() && none.value.empty());

  // A pipeline the store refuses is a failure value.
  Array bad;
  bad.push(Document().add("$nosuchstage", 1));
  EXPECT_EQ(members.collection().aggregate(dl, bad).code(), Code::kFailed);
  // A value that is no ObjectId cannot be counted by one.
  ASSERT_TRUE(members.collection().insertOne(dl, Document().add("team_id", "text")).ok());
  auto mixed = members.countBy(dl, Document(), &models::TeamMember::TeamID);
  EXPECT_EQ(mixed.code(), Code::kFailed);
}

TEST_F(StoreTest, ExpiredDeadlineFailsAtOnce) {
  Collection items = GetCollection("items");
  ASSERT_TRUE(items.insertOne(Deadline::seconds(10), Document().add("name", "a")).ok());
  Deadline past(std::chrono::milliseconds(0));
  const std::vector<std::function<Status()>> calls = {
      [&] { return items.find(past, Document()).status; },
      [&] { return items.findOne(past, Document()).status; },
      [&] { return items.insertOne(past, Document().add("name", "b")); },
      [&] {
        return items.updateOne(past, Document(), Document().add("$set", Document().add("x", 1)))
            .status;
      },
      [&] {
        return items.updateMany(past, Document(), Document().add("$set", Document().add("x", 1)))
            .status;
      },
      [&] { return items.deleteOne(past, Document()).status; },
      [&] { return items.deleteMany(past, Document()).status; },
      [&] { return items.countDocuments(past, Document()).status; },
  };
  for (size_t i = 0; i < calls.size(); i++) {
    auto start = Clock::now();
    Status st = calls[i]();
    EXPECT_LT(secondsSince(start), 0.05) << "call " << i;
    EXPECT_EQ(st.code(), Code::kDeadline) << "call " << i;
    EXPECT_EQ(st.message(), "context deadline exceeded") << "call " << i;
  }
  auto r = items.find(past, Document());
  EXPECT_FALSE(started(r));
  // Nothing was written or deleted.
  Result<int64_t> cnt = items.countDocuments(Deadline::seconds(10), Document());
  EXPECT_TRUE(cnt.ok());
  EXPECT_EQ(cnt.value, 1);
}

TEST_F(StoreTest, ConcurrentCallsEachHaveTheirOwnClient) {
  Collection items = GetCollection("items");
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        Deadline dl = Deadline::seconds(10);
        if (!items.insertOne(dl, Document().add("t", t).add("i", i)).ok()) failures++;
        auto r = items.find(dl, Document().add("t", t));
        if (!r.ok() || r.value.size() != static_cast<size_t>(i + 1)) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(items.countDocuments(Deadline::seconds(10), Document()).value, kThreads * kEach);
}

// Ends the test process if a test hangs, for example on a deadlock in the driver,
// instead of leaving it to the runner's much longer timeout; a store process it
// watches (possibly stopped) is killed first.
volatile sig_atomic_t watchedStore = 0;

void onWatchdog(int) {
  if (watchedStore > 0) kill(static_cast<pid_t>(watchedStore), SIGKILL);
  const char msg[] = "watchdog: the test hung\n";
  ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
  (void)ignored;
  _exit(1);
}

class Watchdog {
 public:
  Watchdog(unsigned seconds, pid_t store) {
    watchedStore = store;
    signal(SIGALRM, onWatchdog);
    alarm(seconds);
  }
  ~Watchdog() {
    alarm(0);
    watchedStore = 0;
  }
};

// The driver rescans a server it knows once its heartbeat interval has passed. When
// the store has gone, the handshake on the old connection fails and the driver
// tries a new connection from inside its topology lock; that connection cannot be
// opened, and the call must still fail promptly as a value (it once deadlocked).
TEST_F(StoreTest, GoneStoreFailsPromptlyAfterARescan) {
  if (!store_) GTEST_SKIP() << "needs VOKT_STORE_BIN to end the store";
  Watchdog watchdog(30, 0);
  Status st =
      connectTo(store_->uri() + "/?heartbeatFrequencyMS=500", dbName_, Deadline::seconds(10));
  ASSERT_TRUE(st.ok()) << st.message();
  Collection items = GetCollection("items");
  ASSERT_TRUE(items.insertOne(Deadline::seconds(10), Document().add("name", "a")).ok());
  store_.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (int i = 0; i < 2; i++) {
    auto start = Clock::now();
    auto r = items.find(Deadline::seconds(3), Document());
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(started(r));
    EXPECT_LT(secondsSince(start), 2.0) << r.status.message();
  }
}

// A stopped store accepts connections but never answers: every call must still end
// at its deadline, on an open connection, on a new one, and when connecting.
TEST_F(StoreTest, StoppedStoreCallsEndAtTheirDeadline) {
  if (!store_) GTEST_SKIP() << "needs VOKT_STORE_BIN to stop the store";
  Watchdog watchdog(60, store_->pid());
  Collection items = GetCollection("items");
  ASSERT_TRUE(items.insertOne(Deadline::seconds(10), Document().add("name", "a")).ok());
  ASSERT_TRUE(store_->freeze());

  auto expectCutAtDeadline = [](const char* what, double limit, double took, const Status& st) {
    EXPECT_FALSE(st.ok()) << what;
    EXPECT_NE(st.message().find("context deadline exceeded"), std::string::npos)
        << what << ": " << st.message();
    EXPECT_GE(took, limit * 0.9) << what;
    EXPECT_LT(took, limit + 4.0) << what;  // generous for a loaded two-core machine
  };

  // On the connection the first insert opened.
  auto start = Clock::now();
  auto r = items.find(Deadline::seconds(1), Document());
  expectCutAtDeadline("find on an open connection", 1.0, secondsSince(start), r.status);
  EXPECT_EQ(r.code(), Code::kDeadline);
  EXPECT_FALSE(started(r));

  // A new client: the connection handshake never gets its answer.
  start = Clock::now();
  Status ins = items.insertOne(Deadline::seconds(1), Document().add("name", "lost"));
  expectCutAtDeadline("insert on a new connection", 1.0, secondsSince(start), ins);

  start = Clock::now();
  Status conn = connectTo(store_->uri(), dbName_, Deadline(std::chrono::seconds(2)));
  expectCutAtDeadline("connect", 2.0, secondsSince(start), conn);
  EXPECT_EQ(conn.message().rfind("Failed to ping MongoDB: ", 0), 0u) << conn.message();

  ASSERT_TRUE(store_->thaw());
  Result<int64_t> cnt = items.countDocuments(Deadline::seconds(10), Document());
  ASSERT_TRUE(cnt.ok()) << cnt.status.message();
  EXPECT_EQ(cnt.value, 1);  // the insert never reached the store
  EXPECT_TRUE(items.insertOne(Deadline::seconds(10), Document().add("name", "b")).ok());
}

// A store that stalls still carries out an insert that reached it before the
// caller gave up; the caller answered that the insert failed, so the record is taken
// back once the store answers again, and stays gone.
TEST_F(StoreTest, AnInsertAStoppedStoreCarriesOutLateIsTakenBack) {
  if (!store_) GTEST_SKIP() << "needs VOKT_STORE_BIN to stop the store";
  Watchdog watchdog(60, store_->pid());
  Collection items = GetCollection("items");
  // The connection stays open and checked, so the next command goes out on it.
  ASSERT_TRUE(items.insertOne(Deadline::seconds(10), Document().add("name", "a")).ok());
  ASSERT_TRUE(store_->freeze());
  const models::ObjectId late = models::ObjectId::generate();
  Status st =
      items.insertOne(Deadline::seconds(1), Document().add("_id", late).add("name", "late"));
  // Usually the deadline; on a loaded machine the driver may give up on the
  // connection first. Either way the outcome is unknown and the insert is noted.
  EXPECT_TRUE(st.isStoreFailure()) << st.message();
  EXPECT_EQ(retractionsWaiting(), 1u);
  EXPECT_FALSE(ping(Deadline(std::chrono::milliseconds(300))).ok());
  // A duplicate is a refusal: nothing to take back.
  ASSERT_TRUE(store_->thaw());
  const models::ObjectId kept = models::ObjectId::generate();
  ASSERT_TRUE(items.insertOne(Deadline::seconds(10), Document().add("_id", kept)).ok());
  EXPECT_TRUE(items.insertOne(Deadline::seconds(10), Document().add("_id", kept)).isDuplicate());

  auto gone = [&] { return items.findOne(Deadline::seconds(10), byId(late)).status.isNotFound(); };
  const auto until = Clock::now() + std::chrono::seconds(20);
  while ((retractionsWaiting() > 0 || !gone()) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(retractionsWaiting(), 0u);
  EXPECT_TRUE(gone());
  // The deletion is repeated a second later, for a command held back past the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(gone());
  EXPECT_TRUE(items.findOne(Deadline::seconds(10), byId(kept)).ok());
  EXPECT_EQ(items.countDocuments(Deadline::seconds(10), Document()).value, 2);
  EXPECT_TRUE(ping(Deadline::seconds(5)).ok());
}

TEST(StatusKinds, StoreFailuresAreTheOnesNoAnswerCameFrom) {
  struct Case {
    Status status;
    bool storeFailure, undecodable;
  };
  const Case cases[] = {
      {Status::success(), false, false},
      {Status::notFound(), false, false},
      {Status::notFound("access denied: personal project"), false, false},
      {Status::duplicate("E11000"), false, false},
      {Status::failure(kUndecodable), false, true},
      {Status::deadline("context deadline exceeded"), true, false},
      {Status::failure("connection refused"), true, false},
      {Status::failure("InternalError"), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.isStoreFailure(), c.storeFailure) << c.status.message();
    EXPECT_EQ(c.status.isUndecodable(), c.undecodable) << c.status.message();
  }
}

}  // namespace
}  // namespace database
