// The live rooms' pure pieces: joining and leaving the registries (also under
// concurrency), presence lists, fan-out, the whiteboard's relay encoding, the
// chat's content trimming and page size.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "handlers/chat.h"
#include "handlers/rooms.h"
#include "handlers/whiteboard.h"
#include "json/writer.h"
#include "models/strings.h"

namespace {

using handlers::chatRoom;
using handlers::chatRooms;
using handlers::whiteboardRoom;
using handlers::wsClient;
using handlers::wsRooms;

// A connection that keeps what is sent to it.
class FakeSocket final : public web::Socket {
 public:
  using web::Socket::send;
  // Copies the text under the lock, because in the concurrent test several threads fan out to the
  // same socket.
  void send(web::Frame frame) override {
    std::lock_guard lock(mu_);
    frames_.push_back(*frame);
  }
  void close() override {}
  // Only records the code. The client stays in its room until the test itself calls the leave
  // function.
  void closeWithCode(int code) override {
    std::lock_guard lock(mu_);
    closeCodes_.push_back(code);
  }
  // Returns a copy, so the caller can compare it after the lock is released.
  std::vector<int> closeCodes() {
    std::lock_guard lock(mu_);
    return closeCodes_;
  }
  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  // Guards both vectors below.
  std::mutex mu_;
  std::vector<std::string> frames_;
  std::vector<int> closeCodes_;
};

// The test keeps its own pointer to the socket, because the raw address from get() is what later
// identifies the connection to broadcast and to the leave functions.
wsClient client(std::shared_ptr<FakeSocket> s, std::string user, std::string name) {
  return wsClient{std::move(s), std::move(user), std::move(name)};
}

TEST(Rooms, TwoTabsOfOneUserAreTwoClientsButOneOnlineUser) {
  auto a1 = std::make_shared<FakeSocket>();
  auto a2 = std::make_shared<FakeSocket>();
  auto b = std::make_shared<FakeSocket>();
  // The first join of a key makes the room; the two joins after it must return the same one.
  auto room = handlers::joinChatRoom("team-1", client(a1, "aaa", "Ann"));
  EXPECT_EQ(handlers::joinChatRoom("team-1", client(a2, "aaa", "Ann 2")), room);
  EXPECT_EQ(handlers::joinChatRoom("team-1", client(b, "bbb", "Bob")), room);
  EXPECT_EQ(room->size(), 3u);
  const std::string users = room->onlineUsers();
  // Equal first and last positions mean the id is not repeated, although this user joined twice
  // under two names.
  EXPECT_EQ(users.find("aaa"), users.rfind("aaa")) << users;  // one entry per user
  EXPECT_NE(users.find(R"({"name":"Bob","user_id":"bbb"})"), std::string::npos) << users;

  room->broadcastAll(web::makeFrame("all"));
  // The sender is left out by connection, not by user: a2 belongs to the same user as a1 and still
  // gets "others".
  room->broadcast(a1.get(), web::makeFrame("others"));
  EXPECT_EQ(a1->frames(), std::vector<std::string>({"all"}));
  EXPECT_EQ(a2->frames(), std::vector<std::string>({"all", "others"}));
  EXPECT_EQ(b->frames(), std::vector<std::string>({"all", "others"}));

  // Leaving returns how many clients remain, here 2, 1 and then 0. At 0 the room also goes from
  // the registry, while the pointer held here keeps the object valid for the calls.
  EXPECT_EQ(handlers::leaveChatRoom("team-1", *room, a1.get()), 2u);
  EXPECT_EQ(room->onlineUsers().find("aaa") != std::string::npos, true);  // the other tab
  EXPECT_EQ(handlers::leaveChatRoom("team-1", *room, b.get()), 1u);
  EXPECT_EQ(handlers::leaveChatRoom("team-1", *room, a2.get()), 0u);
  // The registry is shared by the tests in this program, so each has to empty it again or the
  // counts in later ones would be off.
  EXPECT_EQ(chatRooms.size(), 0u);
}

TEST(Rooms, WhiteboardUserListHasOneEntryPerConnection) {
  auto a1 = std::make_shared<FakeSocket>();
  auto a2 = std::make_shared<FakeSocket>();
  auto room = handlers::joinRoom("board", client(a1, "aaa", "Ann"));
  // The same user with an empty name still gets an entry of its own, unlike in the chat's list,
  // which merges by user.
  handlers::joinRoom("board", client(a2, "aaa", ""));
  const std::string list = room->userList();
  EXPECT_NE(list.find(R"({"name":"Ann","user_id":"aaa"})"), std::string::npos) << list;
  EXPECT_NE(list.find(R"({"name":"","user_id":"aaa"})"), std::string::npos) << list;
  handlers::leaveRoom("board", *room, a1.get());
  handlers::leaveRoom("board", *room, a2.get());
  EXPECT_EQ(wsRooms.size(), 0u);
}

TEST(Rooms, KeysAreTextsAndAnEmptiedRoomIsMadeAgain) {
  auto a = std::make_shared<FakeSocket>();
  auto b = std::make_shared<FakeSocket>();
  auto lower = handlers::joinChatRoom("00000000000000000000000a", client(a, "aaa", "Ann"));
  // Differs from the key above only in the case of the last digit, which is enough for a separate
  // room.
  auto upper = handlers::joinChatRoom("00000000000000000000000A", client(b, "bbb", "Bob"));
  EXPECT_NE(lower, upper);
  EXPECT_EQ(chatRooms.size(), 2u);
  handlers::leaveChatRoom("00000000000000000000000a", *lower, a.get());
  auto again = handlers::joinChatRoom("00000000000000000000000a", client(b, "bbb", "Bob"));
  // The old room is still held by lower, so its address can't be reused and unequal pointers prove
  // that a new room was made.
  EXPECT_NE(again, lower);
  EXPECT_EQ(again->size(), 1u);
  handlers::leaveChatRoom("00000000000000000000000a", *again, b.get());
  // b sits in two rooms at once, so each membership has to be ended under its own key.
  handlers::leaveChatRoom("00000000000000000000000A", *upper, b.get());
  EXPECT_EQ(chatRooms.size(), 0u);
}

TEST(Rooms, AnEndedMembershipClosesItsUsersChatsUnderEverySpellingOfTheTeam) {
  const auto team = *models::ObjectId::parse("00000000000000000000000b");
  // Both are 24 hex digits, the length of an object id, since ann is parsed as one below.
  const std::string ann = "0000000000000000000000a1", bob = "0000000000000000000000b1";
  auto annLower = std::make_shared<FakeSocket>();
  auto annUpper = std::make_shared<FakeSocket>();
  auto bobs = std::make_shared<FakeSocket>();
  auto other = std::make_shared<FakeSocket>();
  auto lower = handlers::joinChatRoom("00000000000000000000000b", client(annLower, ann, "Ann"));
  handlers::joinChatRoom("00000000000000000000000b", client(bobs, bob, "Bob"));
  // The same team in another spelling gives a second room, so the sockets can only all be found by
  // comparing the parsed id, not the key's text.
  auto upper = handlers::joinChatRoom("00000000000000000000000B", client(annUpper, ann, "Ann"));
  // The same user in another team's chat, which must stay open through both calls.
  auto elsewhere = handlers::joinChatRoom("00000000000000000000000c", client(other, ann, "Ann"));
  // No whiteboard is open, so no store is asked.
  const auto dl = database::Deadline::seconds(1);
  // With a user given, only that user's sockets in the team are closed. 1008 is the WebSocket
  // close code for a policy violation.
  handlers::endTeamSockets(dl, team, models::ObjectId::parse(ann));
  EXPECT_EQ(annLower->closeCodes(), std::vector<int>{1008});
  EXPECT_EQ(annUpper->closeCodes(), std::vector<int>{1008});
  EXPECT_TRUE(bobs->closeCodes().empty());
  EXPECT_TRUE(other->closeCodes().empty());
  // The team deleted: everyone in it.
  handlers::endTeamSockets(dl, team, std::nullopt);
  // Exactly one code: the first call passed Bob over and the second one reached him.
  EXPECT_EQ(bobs->closeCodes(), std::vector<int>{1008});
  EXPECT_TRUE(other->closeCodes().empty());
  // Each leaves on its own end, as its read loop ends.
  handlers::leaveChatRoom("00000000000000000000000b", *lower, annLower.get());
  handlers::leaveChatRoom("00000000000000000000000b", *lower, bobs.get());
  handlers::leaveChatRoom("00000000000000000000000B", *upper, annUpper.get());
  handlers::leaveChatRoom("00000000000000000000000c", *elsewhere, other.get());
  EXPECT_EQ(chatRooms.size(), 0u);
}

TEST(Rooms, NoClientSitsInARoomItsRegistryNoLongerHolds) {
  // Clients join and leave one key all the time while others fan out to it: a
  // joined client's room must be the registered one until it leaves, and nothing
  // stays registered at the end.
  constexpr int kThreads = 8;
  // With 8 threads this makes 2400 joins and leaves of one key, so the room can be emptied and
  // made again many times while others are joining.
  constexpr int kRounds = 300;
  std::atomic<int> misplaced{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const std::string user = std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        auto s = std::make_shared<FakeSocket>();
        auto room = handlers::joinChatRoom("busy", client(s, user, "n"));
        {
          // This thread's client is still joined here, so the registry must hold exactly its room.
          // The lock covers just the lookup and ends before the leave, which changes the same
          // registry.
          std::lock_guard hold(chatRooms.mu);
          auto it = chatRooms.rooms.find("busy");
          if (it == chatRooms.rooms.end() || it->second != room) ++misplaced;
        }
        room->broadcastAll(web::makeFrame("x"));
        handlers::leaveChatRoom("busy", *room, s.get());
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      std::shared_ptr<chatRoom> room;
      {
        std::lock_guard hold(chatRooms.mu);
        auto it = chatRooms.rooms.find("busy");
        // Copying the shared pointer under the lock keeps the room alive for onlineUsers, even if
        // its last client leaves in between.
        if (it != chatRooms.rooms.end()) room = it->second;
      }
      if (room) (void)room->onlineUsers();
    }
  });
  // The order matters: the workers finish first so that the reader runs beside them throughout,
  // and stop must be set before the reader is joined, or that join would never return.
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(misplaced.load(), 0);
  EXPECT_EQ(chatRooms.size(), 0u);
}

TEST(Relay, ReplacesTheSenderAndSortsEveryObject) {
  // A client's frame and the text relayed for it when the sender is u1, named Ann.
  struct Case {
    const char* in;
    const char* out;
  };
  // Keys are sorted at every depth, also in objects inside arrays, while array elements keep their
  // order. Whole numbers lose precision as doubles do: 9007199254740993 is 2^53 + 1 and becomes
  // 2^53. Text inside strings stays as it is, even where it looks like a number.
  const std::vector<Case> cases = {
      {R"({"type":"draw","x":1})", R"({"name":"Ann","type":"draw","user_id":"u1","x":1})"},
      {R"({"user_id":"forged","name":"Eve","a":true})",
       R"({"a":true,"name":"Ann","user_id":"u1"})"},
      {R"({})", R"({"name":"Ann","user_id":"u1"})"},
      {R"({"z":{"b":1,"a":[{"d":null,"c":"é\n"}]},"n":"x"})",
       R"({"n":"x","name":"Ann","user_id":"u1","z":{"a":[{"c":"é\n","d":null}],"b":1}})"},
      // Of a repeated key the last member wins, also in nested objects.
      {R"({"k":1,"k":2,"o":{"q":1,"q":"last"}})",
       R"({"k":2,"name":"Ann","o":{"q":"last"},"user_id":"u1"})"},
      // Keys in byte order: upper case before lower case, "name_" after "name".
      {R"({"name_":1,"Name":2,"user":3})",
       R"({"Name":2,"name":"Ann","name_":1,"user":3,"user_id":"u1"})"},
      // Numbers as doubles.
      {R"({"a":1.0,"b":1e2,"c":9007199254740993,"d":-0.5,"e":18446744073709551615})",
       R"({"a":1,"b":100,"c":9007199254740992,"d":-0.5,"e":18446744073709552000,"name":"Ann","user_id":"u1"})"},
      // Integers past the 64-bit range, and minus zero, are doubles too.
      {R"({"a":123456789012345678901234567890,"b":[-99999999999999999999],"c":-0,"d":-0.0})",
       R"({"a":1.2345678901234568e+29,"b":[-100000000000000000000],"c":-0,"d":-0,"name":"Ann","user_id":"u1"})"},
      {R"({"s":"-0 123456789012345678901234567890 \"-0","t":[0,-0e0]})",
       R"({"name":"Ann","s":"-0 123456789012345678901234567890 \"-0","t":[0,-0],"user_id":"u1"})"},
  };
  for (const auto& c : cases) {
    auto out = handlers::relayFrame(c.in, "u1", "Ann");
    // Stops the test on an empty result, which the next line could not dereference.
    ASSERT_TRUE(out) << c.in;
    EXPECT_EQ(*out, c.out) << c.in;
  }
}

TEST(Relay, IgnoresWhatIsNoObject) {
  // Besides other JSON values this covers broken text, a second value after the first, a byte that
  // is not UTF-8, a number with leading zeros, and 1e400, which is past the largest double of
  // about 1.8e308.
  for (const char* in : {"null", "[]", "[{\"a\":1}]", "\"text\"", "5", "true", "{", "", "{\"a\":}",
                         "{} {}", "\xff", "{\"a\":00000000000000000000001}", "{\"a\":1e400}"}) {
    EXPECT_FALSE(handlers::relayFrame(in, "u1", "Ann")) << in;
  }
  // An integer beyond the range of a double.
  EXPECT_FALSE(handlers::relayFrame("{\"a\":1" + std::string(400, '0') + "}", "u1", "Ann"));
}

TEST(Json, ScriptNumbers) {
  struct Case {
    double v;
    const char* text;
  };
  // The texts follow JavaScript's number format, except that minus zero keeps its sign. From 1e-6
  // up to below 1e21 a number is written plainly, outside that with an exponent: 1e20 is spelled
  // out and 1e21 becomes "1e+21". The digits are the fewest that read back as the same double,
  // padded with zeros.
  const std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {0.1, "0.1"},
      {-123.456, "-123.456"},
      {5e-324, "5e-324"},
      {18446744073709551615.0, "18446744073709552000"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.00012, "0.00012"},
      {-1e-7, "-1e-7"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    // A fresh writer for each case, so that str() holds one number alone.
    json::Writer w;
    w.scriptNumber(c.v);
    EXPECT_EQ(w.str(), c.text) << c.v;
  }
}

TEST(Chat, TrimSpace) {
  EXPECT_EQ(models::trimSpace("  hi \t\n"), "hi");
  EXPECT_EQ(models::trimSpace("\xC2\xA0hi\xE3\x80\x80"), "hi");  // no-break and ideographic space
  // A line separator in front and a thin space behind are cut, the space between the letters
  // stays.
  EXPECT_EQ(models::trimSpace("\xE2\x80\xA8 a b \xE2\x80\x89"), "a b");
  EXPECT_EQ(models::trimSpace(" \r\n\v\f "), "");
  EXPECT_EQ(models::trimSpace("\xC3\xA9"), "\xC3\xA9");            // é is no space
  // A0 is also the second byte of the no-break space, so trimming must go by whole characters and
  // not by single bytes.
  EXPECT_EQ(models::trimSpace(" \xA0"), "\xA0");                   // a stray byte is no space
  EXPECT_EQ(models::trimSpace("\xE2\x80"), "\xE2\x80");            // nor a cut sequence
  EXPECT_EQ(models::trimSpace("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // zero width space is not white
}

TEST(Chat, PageSizeReadsTheLimitAsDecimal128) {
  struct Case {
    const char* limit;
    int64_t size;
  };
  // Sizes from 1 to 200 are taken, anything else gives 50; 201 is not lowered to 200. A fraction
  // is dropped, so "100.7" gives 100, and an exponent does not scale the result: "1e2" gives 1.
  // The whole text must be a number, so "12abc" gives 50 and not 12.
  const std::vector<Case> cases = {
      {"", 50},       {"50", 50},  {"1", 1},         {"200", 200},
      {"201", 50},    {"0", 50},   {"-5", 50},       {"abc", 50},
      {"100.7", 100}, {"1e2", 1},  {"1.5E3", 1},     {"+7", 7},
      {"007", 7},     {"NaN", 50}, {"Infinity", 50}, {"99999999999999999999999", 50},
      {"12abc", 50},  {" 5", 50},
  };
  for (const auto& c : cases) EXPECT_EQ(handlers::chatPageSize(c.limit), c.size) << c.limit;
}

}  // namespace
