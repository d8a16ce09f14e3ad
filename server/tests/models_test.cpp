// Records: ObjectId text, and the field-table codec (BSON both ways, JSON answers,
// JSON bodies and text values).
#include <gtest/gtest.h>

#include <bson/bson.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "models/codec.h"
#include "models/records.h"
#include "models/strings.h"

using namespace models;

namespace {

// --- helpers --------------------------------------------------------------------

// Owns a bson_t made by the library.
class Bson {
 public:
  // Takes ownership of the pointer, which may be null; the caller must not destroy it as well.
  explicit Bson(bson_t* d) : d_(d) {}
  // The source is set to null, so the document is destroyed once, by the new owner.
  Bson(Bson&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
  // A copy would hold the same pointer and destroy the document a second time.
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;
  ~Bson() {
    // The pointer is null after a move, or when the library could not build the document.
    if (d_ != nullptr) bson_destroy(d_);
  }
  // The pointer is borrowed: it is valid as long as this object lives and must not be destroyed by
  // the caller.
  const bson_t* get() const { return d_; }

 private:
  bson_t* d_;
};

// A document from MongoDB extended JSON; integers become int32 (int64 when large),
// numbers with a point become doubles.
Bson doc(const char* extendedJson) {
  bson_error_t err;
  // The length -1 tells libbson to measure the text up to its terminating NUL. Text it cannot
  // parse marks the test as failed, yet a Bson holding null is still returned.
  bson_t* d = bson_new_from_json(reinterpret_cast<const uint8_t*>(extendedJson), -1, &err);
  EXPECT_NE(d, nullptr) << err.message << " in " << extendedJson;
  return Bson(d);
}

// Lists the top-level keys in stored order, so comparing the result checks the order of the fields
// as well as their presence.
std::vector<std::string> keysOf(const bson_t* d) {
  std::vector<std::string> keys;
  bson_iter_t it;
  if (!bson_iter_init(&it, d)) return keys;
  while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it));
  return keys;
}

// BSON_TYPE_EOD when the key is missing.
bson_type_t typeOf(const bson_t* d, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, d, key)) return BSON_TYPE_EOD;
  return bson_iter_type(&it);
}

// Canonical extended JSON spells out the number types: an int32 appears as $numberInt and an int64
// as $numberLong. A comparison therefore catches a changed width too. The text belongs to the
// library's allocator, hence bson_free.
std::string canonical(const bson_t* d) {
  char* s = bson_as_canonical_extended_json(d, nullptr);
  std::string out(s);
  bson_free(s);
  return out;
}

// Gives decoding into different record types one plain function signature, so that a table row can
// hold decodesAs<User> or decodesAs<Card> as a function pointer. The decoded record is dropped.
template <class R>
bool decodesAs(const bson_t* d) {
  R rec;
  return fromBson(d, rec);
}

// The counterpart of decodesAs for JSON bodies: it binds into a fresh record and reports just the
// outcome.
template <class R>
bool bindsAs(const char* body) {
  R rec;
  return bindJson(body, rec);
}

// value() throws when the text is not a valid id, so a mistyped constant stops the test instead of
// passing as a zero id.
ObjectId oid(const char* hex) {
  return ObjectId::parse(hex).value();
}

const char* kId = "65f0a1b2c3d4e5f601234567";
const char* kColumn = "65f0a1b2c3d4e5f601234568";
const char* kProject = "65f0a1b2c3d4e5f601234569";
const char* kUser = "65f0a1b2c3d4e5f60123456a";

// A card with nearly every field set. ActualMinutes stays absent, so the tests see a missing
// optional next to a present one.
Card sampleCard() {
  Card c;
  c.ID = oid(kId);
  c.ColumnID = oid(kColumn);
  c.ProjectID = oid(kProject);
  c.Title = "Ship \"it\"";
  c.Description = "line 1\nline 2";
  c.Priority = "high";
  c.Color = "#ff0000";
  c.DueDate = Time::fromMillis(1709210096789);
  c.Assignees = std::vector<std::string>{"a@x.io", "b@x.io"};
  c.EstimatedMinutes = 90;
  c.Subtasks = std::vector<Subtask>{{1, "write", true}, {2, "test", false}};
  c.Position = 3;
  c.CreatedBy = oid(kUser);
  c.CreatedAt = Time::fromMillis(1709210000000);
  // The same millisecond as DueDate, but with nanoseconds and an offset of two hours (7200
  // seconds). JSON answers keep both, while a trip through BSON loses them.
  c.UpdatedAt = Time::fromUnix(1709210096, 789123456, 7200);  // as made in memory
  return c;
}

// A request body: bound by JSON key, never stored.
struct RenameRequest {
  std::string Name;
  std::optional<int64_t> Position;

  static const auto& fields() {
    // The table the codec walks. bodyField gives each member a JSON key but no store key, so
    // toBson has nothing to write for this type.
    static const std::array t{
        bodyField(&RenameRequest::Name, "name"),
        bodyField(&RenameRequest::Position, "position"),
    };
    return t;
  }
};

// --- ObjectId -------------------------------------------------------------------

TEST(ObjectIdText, Parse) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The rows ending in "g" and in a space have the right length of 24, so they fail on the
  // character itself and not on the length.
  const Case cases[] = {
      {"65f0a1b2c3d4e5f601234567", true},   {"65F0A1B2C3D4E5F601234567", true},
      {"000000000000000000000000", true},   {"65f0a1b2c3d4e5f60123456", false},  // 23 characters
      {"65f0a1b2c3d4e5f6012345678", false},                                      // 25 characters
      {"65f0a1b2c3d4e5f60123456g", false},  {"65f0a1b2c3d4e5f60123456 ", false},
      {"0x f0a1b2c3d4e5f601234567", false}, {"", false},
  };
  for (const auto& c : cases) {
    auto id = ObjectId::parse(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
  }
  auto lower = ObjectId::parse("65f0a1b2c3d4e5f6abcdef01");
  auto upper = ObjectId::parse("65F0A1B2C3D4E5F6ABCDEF01");
  ASSERT_TRUE(lower && upper);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(upper->hex(), "65f0a1b2c3d4e5f6abcdef01");
  // Two hex digits make one byte, in text order: "65" is the first byte and "01" the twelfth.
  EXPECT_EQ(lower->bytes[0], 0x65);
  EXPECT_EQ(lower->bytes[11], 0x01);
  EXPECT_FALSE(lower->isZero());

  auto zero = ObjectId::parse("000000000000000000000000");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->isZero());
  // Twenty-four zeros parse successfully and equal a default ObjectId, so a successful parse does
  // not mean that the id is set.
  EXPECT_EQ(*zero, ObjectId{});
  EXPECT_EQ(ObjectId{}.hex(), "000000000000000000000000");
}

TEST(ObjectIdText, Generate) {
  ObjectId a = ObjectId::generate();
  ObjectId b = ObjectId::generate();
  EXPECT_FALSE(a.isZero());
  EXPECT_NE(a, b);
  // Compares an optional with a plain id, which holds only if the parse succeeded and gave the
  // same bytes.
  EXPECT_EQ(ObjectId::parse(a.hex()), a);
  // The first four bytes are the creation time in seconds, big-endian.
  uint32_t secs = uint32_t(a.bytes[0]) << 24 | uint32_t(a.bytes[1]) << 16 |
                  uint32_t(a.bytes[2]) << 8 | a.bytes[3];
  int64_t now = Time::now().sec;
  // Allows five seconds between making the id and reading the clock.
  EXPECT_LE(std::abs(now - int64_t(secs)), 5);
}

// --- BSON -----------------------------------------------------------------------

TEST(RecordBson, CardRoundTrip) {
  const Card card = sampleCard();
  Bson stored(toBson(card));
  // Keys follow the order of the field table, and the absent actual_minutes is left out. The
  // trailing due_day is derived from the due date: 1709210096789 ms divided by 86400000 ms per day
  // gives 19782 whole days since 1970. It is an int64 although the value is small, unlike
  // estimated_minutes and position.
  EXPECT_EQ(canonical(stored.get()),
            "{ \"_id\" : { \"$oid\" : \"65f0a1b2c3d4e5f601234567\" }, "
            "\"column_id\" : { \"$oid\" : \"65f0a1b2c3d4e5f601234568\" }, "
            "\"project_id\" : { \"$oid\" : \"65f0a1b2c3d4e5f601234569\" }, "
            "\"title\" : \"Ship \\\"it\\\"\", \"description\" : \"line 1\\nline 2\", "
            "\"priority\" : \"high\", \"color\" : \"#ff0000\", "
            "\"due_date\" : { \"$date\" : { \"$numberLong\" : \"1709210096789\" } }, "
            "\"assignees\" : [ \"a@x.io\", \"b@x.io\" ], "
            "\"estimated_minutes\" : { \"$numberInt\" : \"90\" }, "
            "\"subtasks\" : [ { \"id\" : { \"$numberInt\" : \"1\" }, \"text\" : \"write\", "
            "\"done\" : true }, { \"id\" : { \"$numberInt\" : \"2\" }, \"text\" : \"test\", "
            "\"done\" : false } ], "
            "\"position\" : { \"$numberInt\" : \"3\" }, "
            "\"created_by\" : { \"$oid\" : \"65f0a1b2c3d4e5f60123456a\" }, "
            "\"created_at\" : { \"$date\" : { \"$numberLong\" : \"1709210000000\" } }, "
            "\"updated_at\" : { \"$date\" : { \"$numberLong\" : \"1709210096789\" } }, "
            "\"due_day\" : { \"$numberLong\" : \"19782\" } }");

  Card back;
  back.Title = "stale";  // decoding starts from an empty record
  ASSERT_TRUE(fromBson(stored.get(), back));
  EXPECT_EQ(back.ID, card.ID);
  EXPECT_EQ(back.ColumnID, card.ColumnID);
  EXPECT_EQ(back.ProjectID, card.ProjectID);
  EXPECT_EQ(back.Title, card.Title);
  EXPECT_EQ(back.Description, card.Description);
  EXPECT_EQ(back.Priority, card.Priority);
  EXPECT_EQ(back.Color, card.Color);
  EXPECT_EQ(back.DueDate, card.DueDate);
  EXPECT_EQ(back.Assignees, card.Assignees);
  EXPECT_EQ(back.EstimatedMinutes, std::optional<int64_t>(90));
  // The key was never written, so the optional comes back empty and not as zero.
  EXPECT_EQ(back.ActualMinutes, std::nullopt);
  ASSERT_TRUE(back.Subtasks.has_value());
  ASSERT_EQ(back.Subtasks->size(), 2u);
  EXPECT_EQ((*back.Subtasks)[0].ID, 1);
  EXPECT_EQ((*back.Subtasks)[0].Text, "write");
  EXPECT_TRUE((*back.Subtasks)[0].Done);
  EXPECT_EQ((*back.Subtasks)[1].Text, "test");
  EXPECT_FALSE((*back.Subtasks)[1].Done);
  EXPECT_EQ(back.Position, 3);
  EXPECT_EQ(back.CreatedBy, card.CreatedBy);
  EXPECT_EQ(back.CreatedAt, card.CreatedAt);
  // Read back from the store: UTC with millisecond precision.
  EXPECT_EQ(back.UpdatedAt, Time::fromMillis(1709210096789));
  EXPECT_EQ(back.UpdatedAt.offset, 0);
  EXPECT_EQ(back.UpdatedAt.rfc3339(), "2024-02-29T12:34:56.789Z");
}

TEST(RecordBson, AbsentOptionalsAndUnsetLists) {
  // A default card shows what happens to each kind of empty value. A zero _id is left out while
  // the other zero ids are written, absent optionals leave no key, and unset lists are written as
  // null.
  Card card;
  Bson stored(toBson(card));
  // No due_date means no derived due_day either.
  EXPECT_EQ(keysOf(stored.get()),
            (std::vector<std::string>{"column_id", "project_id", "title", "description", "priority",
                                      "color", "assignees", "subtasks", "position", "created_by",
                                      "created_at", "updated_at"}));
  EXPECT_EQ(typeOf(stored.get(), "assignees"), BSON_TYPE_NULL);
  EXPECT_EQ(typeOf(stored.get(), "subtasks"), BSON_TYPE_NULL);
  // The unset time is stored as the date-time of 0001-01-01T00:00:00Z.
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_find(&it, stored.get(), "created_at"));
  ASSERT_EQ(bson_iter_type(&it), BSON_TYPE_DATE_TIME);
  // Minus 62135596800 seconds is the distance from 1970 back to the start of year 1, here in
  // milliseconds.
  EXPECT_EQ(bson_iter_date_time(&it), -62135596800000);

  // The target starts out full, so the checks below show that decoding clears fields and does not
  // just leave them unset.
  Card back = sampleCard();
  ASSERT_TRUE(fromBson(stored.get(), back));
  EXPECT_FALSE(back.Assignees.has_value());
  EXPECT_FALSE(back.Subtasks.has_value());
  EXPECT_FALSE(back.DueDate.has_value());
  EXPECT_FALSE(back.EstimatedMinutes.has_value());
  EXPECT_TRUE(back.CreatedAt.isUnset());
  EXPECT_TRUE(back.ID.isZero());
  // JSON answers the zero id although the store leaves _id out. Absent optionals have no key here,
  // whereas unset lists appear as null.
  EXPECT_EQ(toJson(back),
            "{\"id\":\"000000000000000000000000\",\"column_id\":\"000000000000000000000000\","
            "\"project_id\":\"000000000000000000000000\",\"title\":\"\",\"description\":\"\","
            "\"priority\":\"\",\"color\":\"\",\"assignees\":null,\"subtasks\":null,"
            "\"position\":0,\"created_by\":\"000000000000000000000000\","
            "\"created_at\":\"0001-01-01T00:00:00Z\",\"updated_at\":\"0001-01-01T00:00:00Z\"}");

  // Empty lists stay empty lists, distinct from unset ones.
  card.Assignees.emplace();
  // The list now exists but has no elements, which must survive both the store and the JSON answer
  // as an empty array and not as null.
  card.Subtasks.emplace();
  Bson empty(toBson(card));
  EXPECT_EQ(typeOf(empty.get(), "assignees"), BSON_TYPE_ARRAY);
  EXPECT_EQ(typeOf(empty.get(), "subtasks"), BSON_TYPE_ARRAY);
  ASSERT_TRUE(fromBson(empty.get(), back));
  ASSERT_TRUE(back.Assignees.has_value());
  EXPECT_TRUE(back.Assignees->empty());
  ASSERT_TRUE(back.Subtasks.has_value());
  EXPECT_TRUE(back.Subtasks->empty());
  const std::string json = toJson(back);
  EXPECT_NE(json.find("\"assignees\":[],"), std::string::npos) << json;
  EXPECT_NE(json.find("\"subtasks\":[],"), std::string::npos) << json;
}

TEST(RecordBson, UserWithoutAvatar) {
  User u;
  u.Name = "Ann";
  u.Email = "ann@x.io";
  u.PasswordHash = "$2a$10$hash";
  Bson stored(toBson(u));
  // The empty avatar_url and the zero _id are both left out of the store.
  EXPECT_EQ(keysOf(stored.get()), (std::vector<std::string>{"name", "email", "password_hash",
                                                            "created_at", "updated_at"}));
  // The empty avatar is left out of the answer too, but the zero id is written, and the password
  // hash never appears.
  EXPECT_EQ(toJson(u),
            "{\"id\":\"000000000000000000000000\",\"name\":\"Ann\",\"email\":\"ann@x.io\","
            "\"created_at\":\"0001-01-01T00:00:00Z\",\"updated_at\":\"0001-01-01T00:00:00Z\"}");

  u.AvatarURL = "/api/avatar/x";
  u.ID = oid(kUser);
  Bson withAvatar(toBson(u));
  // Once set, both keys take their places from the field table: _id first and avatar_url before
  // the times, not at the end.
  EXPECT_EQ(keysOf(withAvatar.get()),
            (std::vector<std::string>{"_id", "name", "email", "password_hash", "avatar_url",
                                      "created_at", "updated_at"}));
  EXPECT_EQ(toJson(u),
            "{\"id\":\"65f0a1b2c3d4e5f60123456a\",\"name\":\"Ann\",\"email\":\"ann@x.io\","
            "\"avatar_url\":\"/api/avatar/x\",\"created_at\":\"0001-01-01T00:00:00Z\","
            "\"updated_at\":\"0001-01-01T00:00:00Z\"}");
}

TEST(RecordBson, NotificationWithoutCard) {
  Notification n;
  n.UserID = oid(kUser);
  n.Type = "team_invite";
  n.Message = "hi";
  Bson stored(toBson(n));
  // A zero card id is left out of the store, yet the JSON answer below writes it as 24 zeros.
  EXPECT_EQ(typeOf(stored.get(), "card_id"), BSON_TYPE_EOD);
  EXPECT_EQ(typeOf(stored.get(), "read"), BSON_TYPE_BOOL);  // false is stored
  EXPECT_EQ(toJson(n),
            "{\"id\":\"000000000000000000000000\",\"user_id\":\"65f0a1b2c3d4e5f60123456a\","
            "\"type\":\"team_invite\",\"message\":\"hi\","
            "\"project_id\":\"000000000000000000000000\","
            "\"card_id\":\"000000000000000000000000\",\"read\":false,"
            "\"created_at\":\"0001-01-01T00:00:00Z\"}");

  n.CardID = oid(kId);
  Bson withCard(toBson(n));
  EXPECT_EQ(typeOf(withCard.get(), "card_id"), BSON_TYPE_OID);
}

TEST(RecordBson, ChatMessageDeletedAndReply) {
  ChatMessage m;
  m.Content = "hello";
  Bson stored(toBson(m));
  // A false "deleted" is not stored, unlike the false "read" of a notification: whether an empty
  // value is left out is settled per field, not per type.
  EXPECT_EQ(typeOf(stored.get(), "deleted"), BSON_TYPE_EOD);
  EXPECT_EQ(typeOf(stored.get(), "reply_to"), BSON_TYPE_EOD);
  EXPECT_EQ(typeOf(stored.get(), "edited_at"), BSON_TYPE_EOD);
  std::string json = toJson(m);
  EXPECT_EQ(json.find("deleted"), std::string::npos) << json;
  EXPECT_EQ(json.find("reply_to"), std::string::npos) << json;

  // A present optional is kept even when its value is empty.
  m.Deleted = true;
  // For an optional, presence decides and not the value: a zero id and the time 0 (1970-01-01) are
  // both written to the store and to JSON.
  m.ReplyTo = ObjectId{};
  m.EditedAt = Time::fromMillis(0);
  Bson deleted(toBson(m));
  EXPECT_EQ(typeOf(deleted.get(), "deleted"), BSON_TYPE_BOOL);
  EXPECT_EQ(typeOf(deleted.get(), "reply_to"), BSON_TYPE_OID);
  EXPECT_EQ(typeOf(deleted.get(), "edited_at"), BSON_TYPE_DATE_TIME);
  ChatMessage back;
  ASSERT_TRUE(fromBson(deleted.get(), back));
  EXPECT_TRUE(back.Deleted);
  ASSERT_TRUE(back.ReplyTo.has_value());
  EXPECT_TRUE(back.ReplyTo->isZero());
  EXPECT_EQ(toJson(back),
            "{\"id\":\"000000000000000000000000\",\"team_id\":\"000000000000000000000000\","
            "\"user_id\":\"000000000000000000000000\",\"user_name\":\"\",\"content\":\"hello\","
            "\"reply_to\":\"000000000000000000000000\",\"edited_at\":\"1970-01-01T00:00:00Z\","
            "\"deleted\":true,\"created_at\":\"0001-01-01T00:00:00Z\"}");
}

TEST(RecordBson, IntegerWidths) {
  struct Case {
    int64_t value;
    bson_type_t want;
  };
  // The rows sit on both sides of the int32 limits: 2147483647 is stored in 32 bits and 2147483648
  // in 64. The width follows the value, so one field can have either type in different documents.
  const Case cases[] = {
      {5, BSON_TYPE_INT32},
      {0, BSON_TYPE_INT32},
      {INT32_MAX, BSON_TYPE_INT32},
      {INT32_MIN, BSON_TYPE_INT32},
      {int64_t(INT32_MAX) + 1, BSON_TYPE_INT64},
      {int64_t(INT32_MIN) - 1, BSON_TYPE_INT64},
      {int64_t(1) << 40, BSON_TYPE_INT64},
      {INT64_MIN, BSON_TYPE_INT64},
  };
  for (const auto& c : cases) {
    TeamMember m;
    m.RoleFlags = c.value;
    Bson stored(toBson(m));
    EXPECT_EQ(typeOf(stored.get(), "role_flags"), c.want) << c.value;
    TeamMember back;
    ASSERT_TRUE(fromBson(stored.get(), back));
    // Whatever the stored width, the value is read back into the 64-bit member unchanged.
    EXPECT_EQ(back.RoleFlags, c.value);
  }

  // size_bytes is always a 64-bit integer, however small.
  File f;
  f.SizeBytes = 5;
  Bson file(toBson(f));
  EXPECT_EQ(typeOf(file.get(), "size_bytes"), BSON_TYPE_INT64);
  // The owner ids of a file are left out when zero but always answered in JSON.
  EXPECT_EQ(keysOf(file.get()),
            (std::vector<std::string>{"name", "type", "size_bytes", "created_by", "created_at",
                                      "updated_at"}));
  EXPECT_EQ(toJson(f),
            "{\"id\":\"000000000000000000000000\",\"project_id\":\"000000000000000000000000\","
            "\"team_id\":\"000000000000000000000000\",\"user_id\":\"000000000000000000000000\","
            "\"name\":\"\",\"type\":\"\",\"size_bytes\":5,"
            "\"created_by\":\"000000000000000000000000\","
            "\"created_at\":\"0001-01-01T00:00:00Z\",\"updated_at\":\"0001-01-01T00:00:00Z\"}");
}

// Three records each hold a hash that belongs in the store but must not reach an answer. The
// values share the prefix "secret-", so one search covers them all, and searching for "hash"
// covers the key names.
TEST(RecordBson, NeverJsonKeys) {
  User u;
  u.PasswordHash = "secret-1";
  APIKey k;
  k.KeyHash = "secret-2";
  Webhook w;
  w.SecretHash = "secret-3";
  Bson su(toBson(u)), sk(toBson(k)), sw(toBson(w));
  // Proves that the hashes really were written, without which the searches below would pass on
  // empty fields.
  EXPECT_EQ(typeOf(su.get(), "password_hash"), BSON_TYPE_UTF8);
  EXPECT_EQ(typeOf(sk.get(), "key_hash"), BSON_TYPE_UTF8);
  EXPECT_EQ(typeOf(sw.get(), "secret_hash"), BSON_TYPE_UTF8);
  for (const std::string& json : {toJson(u), toJson(k), toJson(w)}) {
    EXPECT_EQ(json.find("hash"), std::string::npos) << json;
    EXPECT_EQ(json.find("secret-"), std::string::npos) << json;
  }
  // An empty webhook secret is not stored at all.
  w.SecretHash.clear();
  Bson noSecret(toBson(w));
  EXPECT_EQ(typeOf(noSecret.get(), "secret_hash"), BSON_TYPE_EOD);
  // Fields without a store key are never stored.
  RenameRequest req{"x", 4};
  Bson body(toBson(req));
  EXPECT_TRUE(keysOf(body.get()).empty());
}

TEST(RecordBson, DecodeAcceptsWidthsNullsAndUnknownKeys) {
  Project p;
  // Values set before decoding must not shine through where the document lacks the key.
  p.Description = "old";
  p.IsPublic = true;
  // Unknown keys, here a nested document and a text, are skipped without failing the read.
  Bson d = doc(R"({"name": "P", "zzz": {"a": [1, 2]}, "is_archived": true, "extra": "x"})");
  ASSERT_TRUE(fromBson(d.get(), p));
  EXPECT_EQ(p.Name, "P");
  EXPECT_TRUE(p.IsArchived);
  EXPECT_EQ(p.Description, "");  // missing: empty value
  EXPECT_FALSE(p.IsPublic);

  struct IntCase {
    const char* json;
    int64_t want;
  };
  // Integers are taken from int32, int64 and doubles with a whole value. 9007199254740993 is 2^53
  // + 1, which a double cannot hold, so the row would fail if an int64 were read by way of a
  // double.
  const IntCase ints[] = {
      {R"({"position": 5})", 5},
      {R"({"position": {"$numberLong": "5"}})", 5},
      {R"({"position": 5.0})", 5},
      {R"({"position": -2.0})", -2},
      {R"({"position": {"$numberLong": "9007199254740993"}})", 9007199254740993},
      {R"({"position": null})", 0},
  };
  for (const auto& c : ints) {
    BoardColumn col;
    // A start value that no row expects, so that the null row shows the field being reset to 0.
    col.Position = 77;
    Bson b = doc(c.json);
    ASSERT_TRUE(fromBson(b.get(), col)) << c.json;
    EXPECT_EQ(col.Position, c.want) << c.json;
  }

  Bson nulls = doc(R"({"_id": null, "title": null, "due_date": null, "assignees": null,
      "subtasks": null, "estimated_minutes": null, "created_at": null,
      "color": {"$undefined": true}})");
  // Starts from a full card. In a stored document null, and for the color undefined, read as the
  // empty value, which differs from bindJson, where null leaves plain values alone.
  Card c = sampleCard();
  ASSERT_TRUE(fromBson(nulls.get(), c));
  EXPECT_TRUE(c.ID.isZero());
  EXPECT_EQ(c.Title, "");
  EXPECT_EQ(c.Color, "");
  EXPECT_FALSE(c.DueDate.has_value());
  EXPECT_FALSE(c.Assignees.has_value());
  EXPECT_FALSE(c.Subtasks.has_value());
  EXPECT_FALSE(c.EstimatedMinutes.has_value());
  EXPECT_TRUE(c.CreatedAt.isUnset());

  // The rules hold inside lists of records as well: the first subtask has an unknown key, and the
  // second lacks "text" and "done" and gives its id as an int64.
  Bson subtasks = doc(R"({"subtasks": [{"id": 1, "text": "a", "done": true, "extra": 1},
      {"id": {"$numberLong": "2"}}], "estimated_minutes": {"$numberLong": "8"},
      "due_date": {"$date": {"$numberLong": "-1"}}})");
  ASSERT_TRUE(fromBson(subtasks.get(), c));
  ASSERT_TRUE(c.Subtasks.has_value());
  ASSERT_EQ(c.Subtasks->size(), 2u);
  EXPECT_EQ((*c.Subtasks)[0].Text, "a");
  EXPECT_TRUE((*c.Subtasks)[0].Done);
  EXPECT_EQ((*c.Subtasks)[1].ID, 2);
  EXPECT_EQ((*c.Subtasks)[1].Text, "");
  EXPECT_EQ(c.EstimatedMinutes, std::optional<int64_t>(8));
  ASSERT_TRUE(c.DueDate.has_value());
  // One millisecond before 1970 has to round down to second -1 with a fraction of .999, not
  // towards zero.
  EXPECT_EQ(c.DueDate->rfc3339(), "1969-12-31T23:59:59.999Z");
}

TEST(RecordBson, DecodeRejectsWrongTypes) {
  struct Case {
    const char* json;
    bool (*decode)(const bson_t*);
  };
  // One value of the wrong type fails the whole read. 1e19 is whole but beyond the int64 limit of
  // about 9.22e18. {"0": "a"} is a document and not an array, although BSON arrays use such keys.
  // A null inside a list of texts is refused, while null for the list itself is accepted.
  const Case cases[] = {
      {R"({"name": 5})", decodesAs<User>},
      {R"({"_id": "65f0a1b2c3d4e5f601234567"})", decodesAs<User>},
      {R"({"created_at": "2024-01-01T00:00:00Z"})", decodesAs<User>},
      {R"({"created_at": {"$numberLong": "5"}})", decodesAs<User>},
      {R"({"is_public": 1})", decodesAs<Project>},
      {R"({"role_flags": "5"})", decodesAs<TeamMember>},
      {R"({"role_flags": true})", decodesAs<TeamMember>},
      {R"({"role_flags": 5.5})", decodesAs<TeamMember>},
      {R"({"role_flags": 1e19})", decodesAs<TeamMember>},
      {R"({"role_flags": -1e19})", decodesAs<TeamMember>},
      {R"({"role_flags": {"$numberDouble": "NaN"}})", decodesAs<TeamMember>},
      {R"({"assignees": "a@x.io"})", decodesAs<Card>},
      {R"({"assignees": ["a@x.io", 5]})", decodesAs<Card>},
      {R"({"assignees": {"0": "a"}})", decodesAs<Card>},
      {R"({"subtasks": [5]})", decodesAs<Card>},
      {R"({"subtasks": [{"id": "x"}]})", decodesAs<Card>},
      {R"({"due_date": "2024-01-01T00:00:00Z"})", decodesAs<Card>},
      {R"({"estimated_minutes": 1.5})", decodesAs<Card>},
      {R"({"parent_id": "x"})", decodesAs<File>},
      {R"({"scopes": [null]})", decodesAs<APIKey>},
  };
  for (const auto& c : cases) {
    Bson d = doc(c.json);
    EXPECT_FALSE(c.decode(d.get())) << c.json;
  }
  // The same keys with the right types decode.
  Bson good = doc(R"({"scopes": ["read"], "user_id": {"$oid": "65f0a1b2c3d4e5f601234567"}})");
  APIKey k;
  ASSERT_TRUE(fromBson(good.get(), k));
  EXPECT_EQ(k.Scopes, (std::vector<std::string>{"read"}));
  EXPECT_EQ(k.UserID, oid(kId));
  // A null document is a failed read, not an empty record.
  EXPECT_FALSE(fromBson(nullptr, k));
}

// --- JSON answers -----------------------------------------------------------------

TEST(RecordJson, CardFieldOrderAndValues) {
  Card card = sampleCard();
  card.ActualMinutes = 0;  // present, so written although zero
  // updated_at keeps its nanoseconds and offset: 12:34:56 UTC is written as 14:34:56 with +02:00.
  // created_at has no fraction, so none is written. The derived due_day is a store key and does
  // not appear in the answer.
  EXPECT_EQ(toJson(card),
            "{\"id\":\"65f0a1b2c3d4e5f601234567\",\"column_id\":\"65f0a1b2c3d4e5f601234568\","
            "\"project_id\":\"65f0a1b2c3d4e5f601234569\",\"title\":\"Ship \\\"it\\\"\","
            "\"description\":\"line 1\\nline 2\",\"priority\":\"high\",\"color\":\"#ff0000\","
            "\"due_date\":\"2024-02-29T12:34:56.789Z\",\"assignees\":[\"a@x.io\",\"b@x.io\"],"
            "\"estimated_minutes\":90,\"actual_minutes\":0,"
            "\"subtasks\":[{\"id\":1,\"text\":\"write\",\"done\":true},"
            "{\"id\":2,\"text\":\"test\",\"done\":false}],\"position\":3,"
            "\"created_by\":\"65f0a1b2c3d4e5f60123456a\","
            "\"created_at\":\"2024-02-29T12:33:20Z\","
            "\"updated_at\":\"2024-02-29T14:34:56.789123456+02:00\"}");
}

TEST(RecordJson, Arrays) {
  // An empty vector gives the two brackets, not null.
  EXPECT_EQ(toJsonArray(std::vector<Subtask>{}), "[]");
  EXPECT_EQ(toJsonArray(std::vector<Subtask>{{7, "a", false}, {-8, "b", true}}),
            "[{\"id\":7,\"text\":\"a\",\"done\":false},{\"id\":-8,\"text\":\"b\",\"done\":true}]");
}

// --- JSON bodies ------------------------------------------------------------------

TEST(BindJson, KeysIgnoreLetterCase) {
  User u;
  // Set beforehand to show that binding neither takes the body's "password_hash" nor clears what
  // is there.
  u.PasswordHash = "keep";
  ASSERT_TRUE(bindJson(
      R"({"Email":"a@x.io","NAME":"Ann","password_hash":"x","_id":"65f0a1b2c3d4e5f601234567"})",
      u));
  EXPECT_EQ(u.Email, "a@x.io");
  EXPECT_EQ(u.Name, "Ann");
  EXPECT_EQ(u.PasswordHash, "keep");  // no JSON key: never bound
  EXPECT_TRUE(u.ID.isZero());         // "_id" is the store key, not the JSON key

  ASSERT_TRUE(bindJson(R"({"ID":"65F0A1B2C3D4E5F601234567"})", u));
  EXPECT_EQ(u.ID, oid(kId));
}

TEST(BindJson, LastRepeatedKeyWinsAndUnknownKeysIgnored) {
  User u;
  // "name" and "Name" differ in case but mean the same field, so the second one counts as a repeat
  // and replaces "a".
  ASSERT_TRUE(bindJson(
      R"({"name":"a","nope":{"deep":[1,2.5,{"x":null}],"y":"z"},"Name":"b","other":-1.5e300})", u));
  EXPECT_EQ(u.Name, "b");
}

// Valid JSON that the parser alone would refuse: lone surrogate escapes read as the
// replacement character, and integers past the 64-bit range as doubles, so that
// they are ignored under unknown keys and refused only where a field cannot take
// them. Minus zero stays the integer 0.
TEST(BindJson, SpellingsReadAsElsewhere) {
  // The replacement character U+FFFD as its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  // A high surrogate followed by a low one is a pair. In the second row the order is reversed, so
  // each half is replaced on its own. In the third the escape after the lone half is still read as
  // "A".
  const std::pair<const char*, std::string> titles[] = {
      {R"({"title":"a\ud800b"})", "a" + fffd + "b"},
      {R"({"title":"\udc00\uD800"})", fffd + fffd},
      {R"({"title":"\ud800\u0041"})", fffd + "A"},
      {R"({"title":"x\ud800"})", "x" + fffd},
      {R"({"title":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},  // a pair stays one character
      {R"({"title":"\\ud800"})", "\\ud800"},                // an escaped backslash, no escape
      {R"({"title":"12345678901234567890123"})", "12345678901234567890123"},  // text, not a number
  };
  for (const auto& [body, title] : titles) {
    Card c;
    ASSERT_TRUE(bindJson(body, c)) << body;
    EXPECT_EQ(c.Title, title) << body;
  }

  Card c;
  // The oversized integers stand under keys the card does not have, one of them inside a list.
  // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value.
  ASSERT_TRUE(
      bindJson(R"({"title":"ok","big":123456789012345678901234567890,"neg":-98765432109876543210,)"
               R"("list":[18446744073709551616],"position":-0})",
               c));
  EXPECT_EQ(c.Title, "ok");
  EXPECT_EQ(c.Position, 0);
  // A field that cannot take the value still fails the read.
  EXPECT_FALSE(bindJson(R"({"position":123456789012345678901234567890})", c));
  // Invalid JSON stays invalid.
  for (const char* body : {R"({"position":-00})", R"({"position":012345678901234567890123})",
                           R"({"title":"\ud80"})", R"({"title":"\ud800)", R"({"x":-})"}) {
    // These guard the special handling against accepting too much: extra leading zeros, an escape
    // with three digits, a text that never ends, and a minus sign without digits.
    EXPECT_FALSE(bindJson(body, c)) << body;
  }
}

TEST(BindJson, NullRules) {
  // Starts full so that both outcomes are visible: a value that is kept and one that is cleared.
  Card c = sampleCard();
  ASSERT_TRUE(
      bindJson(R"({"title":null,"position":null,"column_id":null,"due_date":null,"assignees":null,)"
               R"("estimated_minutes":null,"subtasks":null})",
               c));
  EXPECT_EQ(c.Title, "Ship \"it\"");  // plain values keep what they had
  EXPECT_EQ(c.Position, 3);
  EXPECT_EQ(c.ColumnID, oid(kColumn));
  EXPECT_FALSE(c.DueDate.has_value());  // optional values and lists become absent
  EXPECT_FALSE(c.Assignees.has_value());
  EXPECT_FALSE(c.EstimatedMinutes.has_value());
  EXPECT_FALSE(c.Subtasks.has_value());
}

TEST(BindJson, AllKinds) {
  Card c;
  // Set first, so that the empty "column_id" in the body is seen to overwrite it with the zero id.
  c.ColumnID = oid(kColumn);
  ASSERT_TRUE(bindJson(
      R"({"due_date":"2024-01-01T00:00:00.5+02:00","assignees":["a",null,"c"],)"
      R"("subtasks":[{"ID":1,"Text":"x","done":true},null,{"id":-3}],"estimated_minutes":30,)"
      R"("position":-9223372036854775808,"column_id":"","project_id":"65F0A1B2C3D4E5F601234569",)"
      R"("title":"caf\u00e9 \"q\"","created_at":"2024-01-01T00:00:00Z"})",
      c));
  ASSERT_TRUE(c.DueDate.has_value());
  EXPECT_EQ(c.DueDate->rfc3339(), "2024-01-01T00:00:00.5+02:00");  // zone kept
  // A null element keeps its place in the list and becomes an empty text; a null subtask likewise
  // becomes an empty record, so later elements do not move up.
  EXPECT_EQ(c.Assignees, (std::vector<std::string>{"a", "", "c"}));
  ASSERT_TRUE(c.Subtasks.has_value());
  ASSERT_EQ(c.Subtasks->size(), 3u);
  EXPECT_EQ((*c.Subtasks)[0].ID, 1);
  EXPECT_EQ((*c.Subtasks)[0].Text, "x");
  EXPECT_TRUE((*c.Subtasks)[0].Done);
  EXPECT_EQ((*c.Subtasks)[1].ID, 0);
  EXPECT_EQ((*c.Subtasks)[2].ID, -3);
  EXPECT_EQ(c.EstimatedMinutes, std::optional<int64_t>(30));
  // The lowest int64 is read exactly. Its digits without the sign exceed INT64_MAX, so it cannot
  // be read as a positive number and then negated.
  EXPECT_EQ(c.Position, INT64_MIN);
  EXPECT_TRUE(c.ColumnID.isZero());  // the empty text is the zero id
  EXPECT_EQ(c.ProjectID, oid(kProject));
  EXPECT_EQ(c.Title, "caf\xc3\xa9 \"q\"");
  EXPECT_EQ(c.CreatedAt.sec, 1704067200);

  // A new list replaces the old one whole.
  ASSERT_TRUE(bindJson(R"({"assignees":[],"subtasks":[{"text":"only"}]})", c));
  ASSERT_TRUE(c.Assignees.has_value());
  EXPECT_TRUE(c.Assignees->empty());
  ASSERT_EQ(c.Subtasks->size(), 1u);
  EXPECT_EQ((*c.Subtasks)[0].Text, "only");
  // The old first subtask had the id 1. The new one has 0, so elements are built afresh and not
  // merged with those at the same position.
  EXPECT_EQ((*c.Subtasks)[0].ID, 0);

  RenameRequest req;
  ASSERT_TRUE(bindJson(R"({"NAME":"n","Position":2})", req));
  EXPECT_EQ(req.Name, "n");
  EXPECT_EQ(req.Position, std::optional<int64_t>(2));
}

TEST(BindJson, Rejects) {
  struct Case {
    const char* body;
    bool (*bind)(const char*);
  };
  // Numbers are judged by their spelling: 2.0 and 1e2 are refused for an integer field although
  // their values are whole, while fromBson accepts a stored 5.0. 9223372036854775808 is one past
  // INT64_MAX. A good "title" does not save a body with a bad "position", and the last row holds a
  // byte that is not valid UTF-8.
  const Case cases[] = {
      // wrong kinds
      {R"({"position":1.5})", bindsAs<Card>},
      {R"({"position":1e2})", bindsAs<Card>},
      {R"({"position":2.0})", bindsAs<Card>},
      {R"({"position":"5"})", bindsAs<Card>},
      {R"({"position":true})", bindsAs<Card>},
      {R"({"position":9223372036854775808})", bindsAs<Card>},
      {R"({"position":[]})", bindsAs<Card>},
      {R"({"title":5})", bindsAs<Card>},
      {R"({"title":["a"]})", bindsAs<Card>},
      {R"({"title":{}})", bindsAs<Card>},
      {R"({"column_id":"xyz"})", bindsAs<Card>},
      {R"({"column_id":"65f0a1b2c3d4e5f60123456"})", bindsAs<Card>},
      {R"({"column_id":5})", bindsAs<Card>},
      {R"({"due_date":"2024-01-01"})", bindsAs<Card>},
      {R"({"due_date":5})", bindsAs<Card>},
      {R"({"created_at":"2024-01-01T00:00:00"})", bindsAs<Card>},
      {R"({"assignees":"a"})", bindsAs<Card>},
      {R"({"assignees":[1]})", bindsAs<Card>},
      {R"({"assignees":{}})", bindsAs<Card>},
      {R"({"subtasks":[5]})", bindsAs<Card>},
      {R"({"subtasks":{}})", bindsAs<Card>},
      {R"({"subtasks":[{"done":"yes"}]})", bindsAs<Card>},
      {R"({"subtasks":[{"id":1.5}]})", bindsAs<Card>},
      {R"({"estimated_minutes":"1"})", bindsAs<Card>},
      {R"({"is_public":1})", bindsAs<Project>},
      {R"({"is_public":"true"})", bindsAs<Project>},
      {R"({"title":"ok","position":"bad"})", bindsAs<Card>},
      // not an object, or not JSON
      {"", bindsAs<Card>},
      {"   ", bindsAs<Card>},
      {"[]", bindsAs<Card>},
      {R"("x")", bindsAs<Card>},
      {"5", bindsAs<Card>},
      {"{", bindsAs<Card>},
      {R"({"title":})", bindsAs<Card>},
      {R"({"title":"a",})", bindsAs<Card>},
      {"{} {}", bindsAs<Card>},
      {R"({title:"a"})", bindsAs<Card>},
      {"{\"title\":\"\xff\"}", bindsAs<Card>},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.bind(c.body)) << c.body;
  }
  // The empty object and the literal null bind nothing and succeed.
  EXPECT_TRUE(bindsAs<Card>("{}"));
  // White space around the value is allowed, but a second value after it is not, as the row "{}
  // {}" shows.
  EXPECT_TRUE(bindsAs<Card>(" null "));
  EXPECT_TRUE(bindsAs<Card>(" {\"position\" : 2 } \n"));
  EXPECT_TRUE(bindsAs<Card>(R"({"position":-0})"));
}

// --- text values ------------------------------------------------------------------

TEST(BindValues, Conversions) {
  Card c;
  // Both lists start filled, to tell replacing from keeping: the given "assignees" drop "old",
  // whereas the subtasks stay.
  c.Assignees = std::vector<std::string>{"old"};
  c.Subtasks = std::vector<Subtask>{{1, "kept", false}};
  // Pairs are applied in order and keys ignore letter case. For a plain field the last value wins,
  // so the title is "b", while a repeated list key collects each of its values, giving "x" and
  // "y". An empty id text is the zero id.
  ASSERT_TRUE(bindValues({{"Title", "a"},
                          {"title", "b"},
                          {"position", "+7"},
                          {"estimated_minutes", "-3"},
                          {"assignees", "x"},
                          {"ASSIGNEES", "y"},
                          {"subtasks", "[{\"id\":2}]"},
                          {"due_date", "2024-01-01T00:00:00-01:00"},
                          {"column_id", "65F0A1B2C3D4E5F601234568"},
                          {"project_id", ""},
                          {"unknown", "z"}},
                         c));
  EXPECT_EQ(c.Title, "b");
  EXPECT_EQ(c.Position, 7);
  EXPECT_EQ(c.EstimatedMinutes, std::optional<int64_t>(-3));
  EXPECT_EQ(c.Assignees, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(c.Subtasks.has_value());
  ASSERT_EQ(c.Subtasks->size(), 1u);
  EXPECT_EQ((*c.Subtasks)[0].Text, "kept");  // lists of records are not given as text
  ASSERT_TRUE(c.DueDate.has_value());
  EXPECT_EQ(c.DueDate->rfc3339(), "2024-01-01T00:00:00-01:00");
  EXPECT_EQ(c.ColumnID, oid(kColumn));
  EXPECT_TRUE(c.ProjectID.isZero());

  // A list key that is not given leaves the list as it was.
  Card d;
  ASSERT_TRUE(bindValues({{"title", "t"}}, d));
  EXPECT_FALSE(d.Assignees.has_value());

  User u;
  u.PasswordHash = "keep";
  // A field without a JSON key cannot be set from text values either, and giving its name is not
  // an error.
  ASSERT_TRUE(bindValues({{"password_hash", "x"}, {"EMAIL", "e@x.io"}}, u));
  EXPECT_EQ(u.PasswordHash, "keep");
  EXPECT_EQ(u.Email, "e@x.io");
}

TEST(BindValues, Booleans) {
  struct Case {
    const char* text;
    std::optional<bool> want;  // nullopt: the bind fails
  };
  // The accepted spellings are a fixed set: one letter, all upper case, all lower case or a
  // leading capital. Mixed case such as "tRUE" is refused, and spaces are not trimmed.
  const Case cases[] = {
      {"1", true},
      {"t", true},
      {"T", true},
      {"TRUE", true},
      {"true", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"FALSE", false},
      {"false", false},
      {"False", false},
      {"", std::nullopt},
      {"yes", std::nullopt},
      {"tRUE", std::nullopt},
      {"2", std::nullopt},
      {" true", std::nullopt},
  };
  for (const auto& c : cases) {
    Project p;
    // Starts from the opposite of the expected value, so a bind that reports success without
    // writing would be caught.
    p.IsPublic = !c.want.value_or(false);
    const bool ok = bindValues({{"is_public", c.text}}, p);
    EXPECT_EQ(ok, c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(p.IsPublic, *c.want) << c.text;
    }
  }
}

TEST(BindValues, Integers) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  // A sign and leading zeros are allowed, but at least one digit is needed and nothing may follow.
  // Both int64 limits are accepted, and the values one step beyond them are refused, not wrapped
  // or clamped.
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"-5", -5},
      {"+5", 5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"5x", std::nullopt},
      {" 5", std::nullopt},
      {"1.5", std::nullopt},
      {"1e2", std::nullopt},
      {"--5", std::nullopt},
  };
  for (const auto& c : cases) {
    // Checks the parser directly and then through a bind, so the two cannot come to differ about
    // which texts are integers.
    EXPECT_EQ(parseInt64(c.text), c.want) << c.text;
    BoardColumn col;
    EXPECT_EQ(bindValues({{"position", c.text}}, col), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(col.Position, *c.want);
    }
  }
}

TEST(BindValues, RejectsBadIdsAndTimes) {
  Card c;
  EXPECT_FALSE(bindValues({{"column_id", "65f0a1b2c3d4e5f60123456z"}}, c));
  EXPECT_FALSE(bindValues({{"due_date", "tomorrow"}}, c));
  // Empty text is no valid time, although for an id it means zero.
  EXPECT_FALSE(bindValues({{"created_at", ""}}, c));
  EXPECT_FALSE(bindValues({{"actual_minutes", "many"}}, c));
  File f;
  ASSERT_TRUE(bindValues({{"parent_id", kId}}, f));
  // Text given for an optional id makes it present with the parsed value.
  EXPECT_EQ(f.ParentID, std::optional<ObjectId>(oid(kId)));
}

TEST(Strings, EqualsIgnoreCase) {
  EXPECT_TRUE(base::equalsIgnoreCase("user_ID", "USER_id"));
  EXPECT_TRUE(base::equalsIgnoreCase("", ""));
  EXPECT_FALSE(base::equalsIgnoreCase("name", "names"));
  // "@" and "`" differ by 0x20, just as "A" and "a" do, and so do "[" and "{" below. Folding by
  // that bit alone, without checking for a letter, would wrongly make them equal.
  EXPECT_FALSE(base::equalsIgnoreCase("a@", "A`"));  // only letters fold
  EXPECT_FALSE(base::equalsIgnoreCase("[", "{"));
}

}  // namespace
