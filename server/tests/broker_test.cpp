// The broker link against a real redis-server (Debian's, from the bootstrap): the
// REDIS_URL reading, the link going up, down and up again as the broker is killed,
// frozen and restarted, signing in, large bursts both ways through the descriptor
// adapter, and the orderly stop that sends what its last step published.
#include "broker/broker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/address.h"
#include "redis_process.h"

namespace {

using broker::Address;
using broker::Broker;
using broker::parseAddress;
using namespace std::chrono_literals;

TEST(BrokerAddress, ReadsTheUrlsRedisClientsRead) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    int db;
    const char* user;
    const char* password;
  };
  // A missing port becomes 6379 and a missing database 0; the scheme may be in any case. A lone
  // word before the @ is the password, not the user. The host starts after the last @, so
  // "a:b@c@broker" gives the password "b@c". Percent escapes are decoded, turning "p%40ss%3a" into
  // "p@ss:".
  const Case cases[] = {
      {"redis://127.0.0.1:6379/0", "127.0.0.1", 6379, 0, "", ""},
      {"redis://localhost", "localhost", 6379, 0, "", ""},
      {"REDIS://broker:1/15", "broker", 1, 15, "", ""},
      {"redis://broker/", "broker", 6379, 0, "", ""},
      {"redis://:p%40ss%3a@broker:7000/2", "broker", 7000, 2, "", "p@ss:"},
      {"redis://vokt:pw@broker", "broker", 6379, 0, "vokt", "pw"},
      {"redis://secret@broker", "broker", 6379, 0, "", "secret"},
      {"redis://a:b@c@broker:1", "broker", 1, 0, "a", "b@c"},
      {"redis://[::1]:6380/1", "::1", 6380, 1, "", ""},
  };
  for (const Case& c : cases) {
    std::string problem;
    auto a = parseAddress(c.url, &problem);
    ASSERT_TRUE(a) << c.url << ": " << problem;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->db, c.db) << c.url;
    EXPECT_EQ(a->user, c.user) << c.url;
    EXPECT_EQ(a->password, c.password) << c.url;
  }
  // The described form leaves out the credentials and puts the brackets back around an IPv6 host,
  // without which its colons would run into the port.
  EXPECT_EQ(parseAddress("redis://127.0.0.1", nullptr)->describe(), "127.0.0.1:6379/0");
  EXPECT_EQ(parseAddress("redis://:hunter2@[::1]:6380/1", nullptr)->describe(), "[::1]:6380/1");
}

TEST(BrokerAddress, RefusesWhatIsNoRedisUrlWithoutRepeatingThePassword) {
  const char* refused[] = {
      "http://broker",           "rediss://broker",       "redis://",
      "redis://:hunter2@",       "redis://broker:0",      "redis://broker:65536",
      "redis://broker:x",        "redis://broker:",       "redis://broker/db",
      "redis://broker/-1",       "redis://[::1",          "redis://[::1]x",
      "redis://broker/1?x=1",    "redis://:hunter2%zz@b", "redis://:hunter2%4@b",
      "redis://:hunter2@b:99999"};
  for (const char* url : refused) {
    std::string problem;
    EXPECT_FALSE(parseAddress(url, &problem)) << url;
    EXPECT_FALSE(problem.empty()) << url;
    // The message may well end up in a log, so it must not quote the password. Only the rows that
    // contain hunter2 put this to the test.
    EXPECT_EQ(problem.find("hunter2"), std::string::npos) << url << ": " << problem;
  }
}

// What a link told, kept for the test's thread.
class Recorder final : public broker::Listener {
 public:
  void up() override {
    change([&] { ++ups; });
  }
  void down() override {
    change([&] { ++downs; });
  }
  void subscribed(std::string_view channel) override {
    // The view is copied into a string because the record is read long after the callback has
    // returned.
    change([&] { subscriptions.emplace_back(channel); });
  }
  void message(std::string_view channel, std::string_view payload) override {
    change([&] { messages.emplace_back(std::string(channel), std::string(payload)); });
  }
  void beat() override {}

  // Waits up to `limit` for `done` to hold (under the lock).
  bool waitFor(std::function<bool()> done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    // The condition runs with the lock held, so it reads the fields directly; calling read()
    // inside it would lock the same mutex twice. The result is false if the condition still fails
    // when the limit runs out.
    return cv.wait_for(lock, limit, done);
  }
  template <class F>
  auto read(F f) {
    // The result is returned by value, so what f picks out is copied while the lock is still held.
    std::lock_guard lock(mu);
    return f();
  }

  // Guarded by the mutex below. While a link is running, tests reach these fields only through
  // waitFor and read.
  int ups = 0, downs = 0;
  std::vector<std::string> subscriptions;
  std::vector<std::pair<std::string, std::string>> messages;

 private:
  template <class F>
  void change(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
};

// Short times that let a loss and a return fit into the limits of 3 and 5 seconds used below. The
// silence limit spans five beats, so one late answer does not bring the link down.
broker::Timing fast() {
  broker::Timing t;
  t.beat = 100ms;
  t.silence = 500ms;
  t.connectLimit = 1000ms;
  t.retryFirst = 50ms;
  t.retryMost = 200ms;
  return t;
}

// The password goes into the url as it stands, so one containing a percent sign would be read as
// an escape. The result is dereferenced unchecked because the url is built here in a valid form.
Address addressOf(const testing_broker::RedisProcess& redis, const std::string& password = "") {
  std::string url = "redis://" + (password.empty() ? "" : ":" + password + "@") +
                    "127.0.0.1:" + std::to_string(redis.port()) + "/3";
  return *parseAddress(url, nullptr);
}

// Runs fn on the link's loop and waits for it.
template <class F>
auto onLoop(Broker& b, F fn) {
  // fn and the promise are captured by reference, which holds because get() blocks until the
  // posted step has run. Calling this from the loop itself would wait forever, and fn has to
  // return a value.
  std::promise<decltype(fn())> done;
  auto result = done.get_future();
  b.post([&] { done.set_value(fn()); });
  return result.get();
}

class BrokerLink : public ::testing::Test {
 protected:
  // Each test gets a running server of its own without a password. Tests that need another state
  // kill it first.
  void SetUp() override { ASSERT_TRUE(redis.start()) << "redis-server (scripts/bootstrap.sh)"; }

  bool subscribe(Broker& b, Recorder& r, const std::string& channel) {
    // A true result only means the request was taken. The wait below is for the broker's
    // confirmation, since Redis does not deliver messages published before a subscription is in
    // place.
    if (!onLoop(b, [&] { return b.subscribe(channel); })) return false;
    return r.waitFor(
        [&] { return std::count(r.subscriptions.begin(), r.subscriptions.end(), channel) > 0; });
  }

  testing_broker::RedisProcess redis;
};

TEST_F(BrokerLink, CarriesLargeBurstsBothWaysInOrder) {
  // Declared before the link, here and in the tests below, so that it is destroyed after it and
  // outlives the callbacks.
  Recorder r;
  // No beat during the burst: a read that waited for an edge that had passed would
  // wait for the next beat.
  broker::Timing t = fast();
  t.beat = 20s;
  t.silence = 60s;
  Broker b(addressOf(redis), "vokt:test:own", r, t);
  b.start();
  ASSERT_TRUE(r.waitFor([&] { return r.ups == 1; }));
  ASSERT_TRUE(subscribe(b, r, "room"));

  // Far more than hiredis reads or writes in one call, queued in one turn of the
  // loop: every byte has to come through the adapter's waits.
  constexpr int kCount = 300;
  // The leading number shows a message out of order, and the letter, which changes from one
  // message to the next, shows mixed-up bytes. 300 payloads of 64 KiB come to about 19 MB.
  auto payload = [](int i) {
    return std::to_string(i) + ":" + std::string(64 * 1024, 'a' + i % 26);
  };
  ASSERT_TRUE(onLoop(b, [&] {
    bool all = true;
    // publish stands to the left of &&, so the remaining messages are still queued after one has
    // been refused.
    for (int i = 0; i < kCount; ++i) all = b.publish("room", payload(i)) && all;
    return all;
  }));
  // The limit of 5 seconds is well below the 20-second beat, so a beat cannot come to the rescue
  // of a stalled read in time.
  ASSERT_TRUE(r.waitFor([&] { return r.messages.size() == kCount; }, 5s))
      << r.read([&] { return r.messages.size(); }) << " arrived";
  r.read([&] {
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ(r.messages[i].first, "room");
      EXPECT_EQ(r.messages[i].second, payload(i)) << i;
    }
    return 0;
  });
}

TEST_F(BrokerLink, GoesDownWithTheBrokerAndComesBackWithIt) {
  Recorder r;
  Broker b(addressOf(redis), "vokt:test:own", r, fast());
  b.start();
  ASSERT_TRUE(r.waitFor([&] { return r.ups == 1; }));
  ASSERT_TRUE(subscribe(b, r, "room"));

  redis.kill();
  ASSERT_TRUE(r.waitFor([&] { return r.downs == 1; }, 3s));
  // False only if the link both reports itself down and refuses the message.
  EXPECT_FALSE(onLoop(b, [&] { return b.isUp() || b.publish("room", "lost"); }));

  ASSERT_TRUE(redis.start());
  ASSERT_TRUE(r.waitFor([&] { return r.ups == 2; }, 5s));
  // Nothing is carried over: the subscription is made again by its user.
  ASSERT_TRUE(subscribe(b, r, "room"));
  ASSERT_TRUE(onLoop(b, [&] { return b.publish("room", "again"); }));
  ASSERT_TRUE(r.waitFor([&] { return !r.messages.empty(); }));
  // The list holds nothing but "again", so the message refused while the link was down was not
  // kept and sent later.
  EXPECT_EQ(r.read([&] { return r.messages; }),
            (std::vector<std::pair<std::string, std::string>>{{"room", "again"}}));
}

TEST_F(BrokerLink, ABrokerThatStopsAnsweringIsDown) {
  Recorder r;
  Broker b(addressOf(redis), "vokt:test:own", r, fast());
  b.start();
  ASSERT_TRUE(r.waitFor([&] { return r.ups == 1; }));
  ASSERT_TRUE(redis.freeze());
  // Its connections stay open; only the silence tells.
  EXPECT_TRUE(r.waitFor([&] { return r.downs == 1; }, 3s));
  ASSERT_TRUE(redis.thaw());
  EXPECT_TRUE(r.waitFor([&] { return r.ups == 2; }, 5s));
}

TEST_F(BrokerLink, StartsDownAndComesUpWhenTheBrokerStarts) {
  redis.kill();
  Recorder r;
  Broker b(addressOf(redis), "vokt:test:own", r, fast());
  b.start();
  // Long enough for several attempts at the retry times of fast(), all of which fail. They must
  // not count as losses: downs is still 0 at the end, because the link had never been up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.read([&] { return r.ups; }), 0);
  ASSERT_TRUE(redis.start());
  EXPECT_TRUE(r.waitFor([&] { return r.ups == 1; }, 5s));
  EXPECT_EQ(r.read([&] { return r.downs; }), 0);
}

TEST_F(BrokerLink, SignsInWithTheUrlsPassword) {
  redis.kill();
  ASSERT_TRUE(redis.start("s3cret"));
  Recorder right, wrong, none;
  Broker a(addressOf(redis, "s3cret"), "vokt:test:a", right, fast());
  Broker b(addressOf(redis, "guess"), "vokt:test:b", wrong, fast());
  Broker c(addressOf(redis), "vokt:test:c", none, fast());
  a.start();
  b.start();
  c.start();
  ASSERT_TRUE(right.waitFor([&] { return right.ups == 1; }));
  ASSERT_TRUE(subscribe(a, right, "room"));
  ASSERT_TRUE(onLoop(a, [&] { return a.publish("room", "signed in"); }));
  EXPECT_TRUE(right.waitFor([&] { return right.messages.size() == 1; }));
  // Gives the links with the wrong password and with none time for several attempts before their
  // counts are read.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(wrong.read([&] { return wrong.ups; }), 0);
  EXPECT_EQ(none.read([&] { return none.ups; }), 0);
}

TEST_F(BrokerLink, StopSendsWhatItsLastStepPublished) {
  Recorder sender, receiver;
  // Held by pointer so that the test can destroy the sender before it checks what arrived.
  auto b = std::make_unique<Broker>(addressOf(redis), "vokt:test:sender", sender, fast());
  Broker listening(addressOf(redis), "vokt:test:receiver", receiver, fast());
  b->start();
  listening.start();
  ASSERT_TRUE(sender.waitFor([&] { return sender.ups == 1; }));
  ASSERT_TRUE(receiver.waitFor([&] { return receiver.ups == 1; }));
  ASSERT_TRUE(subscribe(listening, receiver, "room"));

  const std::string big(1024 * 1024, 'x');
  // The last step queues 8 MiB and a short message behind it, and stop has to get them out before
  // the link closes. The short one arriving last shows that nothing was cut off or overtaken.
  b->stop([&] {
    for (int i = 0; i < 8; ++i) b->publish("room", big);
    b->publish("room", "last");
  });
  b.reset();
  ASSERT_TRUE(receiver.waitFor([&] { return receiver.messages.size() == 9; }));
  EXPECT_EQ(receiver.read([&] { return receiver.messages.back().second; }), "last");
  // A stop that was asked for is not reported as a loss. The recorder can still be read here, as
  // it outlives the link.
  EXPECT_EQ(sender.read([&] { return sender.downs; }), 0);
}

}  // namespace
