// The hand-off of upgrade requests to socket sessions, through a real server on an
// ephemeral port and a real WebSocket client: the handshake and its refusals, the
// order of frames both ways, refusal without a close handshake, the end codes, the
// message limit and the dropping of a peer that stops reading.
// clang-format off
#include <utility>  // before Asio: its awaitable.hpp needs it with gcc 12
// clang-format on

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/app.h"
#include "web/audience.h"
#include "web/ctx.h"
#include "web/server.h"
#include "web/socket.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What the sessions saw, for the test to wait on.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<web::SocketEnd> ends;
  std::vector<std::string> messages;
  std::shared_ptr<web::Socket> lastSocket;

  void end(const web::SocketEnd& e) {
    std::lock_guard lock(mu);
    ends.push_back(e);
    cv.notify_all();
  }
  // Waits until n sessions have ended; false after 10 seconds.
  bool waitEnds(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return ends.size() >= n; });
  }
};
Seen* seen = nullptr;

// Echoes every message; "flood" and "burst" ask for many frames at once.
class Echo final : public web::SocketSession {
 public:
  explicit Echo(std::shared_ptr<web::Socket> socket) : socket_(std::move(socket)) {}

  void onMessage(std::string message) override {
    {
      std::lock_guard lock(seen->mu);
      seen->messages.push_back(message);
    }
    if (message == "flood") {
      // 32 MiB for a reader that does not read: past the queue's bound.
      auto frame = web::makeFrame(std::string(512 * 1024, 'x'));
      for (int i = 0; i < 64; ++i) socket_->send(frame);
      return;
    }
    if (message == "burst") {
      // Four threads at once: each one's frames must arrive whole and in its order.
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
          for (int n = 0; n < 200; ++n) {
            socket_->send(std::to_string(t) + ":" + std::to_string(n) + ":" +
                          std::string(100 + n, 'a' + t));
          }
        });
      }
      for (auto& th : threads) th.join();
      return;
    }
    socket_->send(std::move(message));
  }

  void onEnd(const web::SocketEnd& end) override { seen->end(end); }

 private:
  std::shared_ptr<web::Socket> socket_;
};

std::shared_ptr<web::SocketSession> EchoWS(web::Ctx& ctx, std::shared_ptr<web::Socket> socket) {
  {
    std::lock_guard lock(seen->mu);
    seen->lastSocket = socket;
  }
  socket->send("hello " + std::string(ctx.param("name")) + " " + ctx.query("q"));
  return std::make_shared<Echo>(std::move(socket));
}

std::shared_ptr<web::SocketSession> RefuseWS(web::Ctx&, std::shared_ptr<web::Socket> socket) {
  std::this_thread::sleep_for(100ms);  // like a sign-in's store lookup
  socket->send(R"({"message":"unauthorized","type":"error"})");
  socket->close();
  return nullptr;
}

// One room for the test: every connection of /ws/room joins it; "fan:N" sends N
// frames to everyone else, any other message is answered to its sender alone.
struct TestRoom {
  std::mutex mu;
  web::Audience audience;
};
TestRoom* room = nullptr;

class RoomMember final : public web::SocketSession {
 public:
  explicit RoomMember(std::shared_ptr<web::Socket> socket) : socket_(std::move(socket)) {}

  void onMessage(std::string message) override {
    if (message.rfind("fan:", 0) == 0) {
      const int n = std::stoi(message.substr(4));
      std::lock_guard lock(room->mu);
      for (int i = 0; i < n; ++i) {
        room->audience.send(web::makeFrame("f" + std::to_string(i)), socket_.get());
      }
      return;
    }
    if (message.rfind("lists:", 0) == 0) {
      // N lists of 512 KiB, each followed by an event: 32 MiB at 64, past the
      // queue's bound for a member that does not read, unless newer lists replace
      // the older ones still waiting.
      const int n = std::stoi(message.substr(6));
      std::lock_guard lock(room->mu);
      for (int i = 0; i < n; ++i) {
        room->audience.send(
            web::makeFrame("L" + std::to_string(i) + ":" + std::string(512 * 1024, 'l')),
            socket_.get(), web::FrameKind::kList);
        room->audience.send(web::makeFrame("e" + std::to_string(i)), socket_.get());
      }
    }
    socket_->send("re:" + message);
  }

  void onEnd(const web::SocketEnd& end) override {
    {
      std::lock_guard lock(room->mu);
      room->audience.remove(socket_.get());
    }
    seen->end(end);
  }

 private:
  std::shared_ptr<web::Socket> socket_;
};

std::shared_ptr<web::SocketSession> RoomWS(web::Ctx&, std::shared_ptr<web::Socket> socket) {
  std::lock_guard lock(room->mu);
  room->audience.add(socket);
  return std::make_shared<RoomMember>(std::move(socket));
}

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = &seen_;
    room = &room_;
    alarm(120);  // a test that hangs ends the run instead of blocking it
    web::Group ws = app_.group("/ws");
    ws.socket("/echo/:name", EchoWS);
    ws.socket("/refuse", RefuseWS);
    ws.socket("/room", RoomWS);
    server_ = std::make_unique<web::Server>(app_, 2, 4, 1);
    ASSERT_EQ(server_->listen("0"), "");
    port_ = server_->port();
    thread_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    alarm(0);
    server_->stop();
    thread_.join();
    seen_.lastSocket.reset();  // a connection must not outlive its server
    server_.reset();
    seen = nullptr;
    room = nullptr;
  }

  tcp::socket connect() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    return s;
  }

  std::unique_ptr<websocket::stream<tcp::socket>> open(const std::string& target) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(connect());
    ws->read_message_max(64 * 1024 * 1024);
    ws->handshake("127.0.0.1", target);
    return ws;
  }

  static std::string read(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }

  // Sends a raw request and gives the answer: its head and a body of the length
  // it states.
  std::string rawRequest(const std::string& text) {
    tcp::socket s = connect();
    asio::write(s, asio::buffer(text));
    std::string out;
    char buf[4096];
    for (;;) {
      size_t head = out.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t length = 0;
        size_t at = out.find("Content-Length: ");
        if (at != std::string::npos && at < head) length = std::stoul(out.substr(at + 16));
        if (out.size() >= head + 4 + length) break;
      }
      ssize_t n = ::recv(s.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  Seen seen_;
  TestRoom room_;
  web::App app_{"test"};
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  asio::io_context io_;
};

TEST_F(SocketTest, UpgradeEchoesTextFramesInOrder) {
  auto ws = open("/ws/echo/Ann?q=a%20b");
  EXPECT_EQ(read(*ws), "hello Ann a b");
  for (int i = 0; i < 100; ++i) ws->write(asio::buffer("frame " + std::to_string(i)));
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(ws->got_text());
    EXPECT_EQ(read(*ws), "frame " + std::to_string(i));
  }
  // A binary message reaches the session whole, like a text one.
  ws->binary(true);
  ws->write(asio::buffer(std::string("\x00\x01bin", 5)));
  EXPECT_EQ(read(*ws), std::string("\x00\x01bin", 5));
  ws->close(websocket::close_code::normal);
  ASSERT_TRUE(seen_.waitEnds(1));
}

TEST_F(SocketTest, FramesSentFromManyThreadsStayWholeAndInOrder) {
  auto ws = open("/ws/echo/x");
  read(*ws);
  ws->write(asio::buffer(std::string("burst")));
  int next[4] = {0, 0, 0, 0};
  for (int i = 0; i < 800; ++i) {
    std::string f = read(*ws);
    int t = f[0] - '0';
    ASSERT_TRUE(t >= 0 && t < 4) << f;
    EXPECT_EQ(f, std::to_string(t) + ":" + std::to_string(next[t]) + ":" +
                     std::string(100 + next[t], 'a' + t));
    ++next[t];
  }
  ws->close(websocket::close_code::normal);
  ASSERT_TRUE(seen_.waitEnds(1));
}

TEST_F(SocketTest, RefusalSendsItsFrameThenEndsWithoutCloseHandshake) {
  for (bool talkFirst : {false, true}) {
    auto ws = open("/ws/refuse");
    // A peer that writes at once must still read the refusal, not a reset.
    if (talkFirst) {
      ws->write(asio::buffer(std::string("hi")));
      std::this_thread::sleep_for(300ms);  // the server has ended its side by now
    }
    EXPECT_EQ(read(*ws), R"({"message":"unauthorized","type":"error"})");
    beast::flat_buffer b;
    boost::system::error_code ec;
    ws->read(b, ec);
    // The end of the connection without a close frame; a reset could have cost a
    // peer the refusal it had not read yet.
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  }
  // A refused connection has no session to end.
  std::lock_guard lock(seen_.mu);
  EXPECT_TRUE(seen_.ends.empty());
}

TEST_F(SocketTest, RequestsThatAreNoHandshakeGet426) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    const char* name;
    std::string headers;
    bool versionHeader;
  };
  const std::vector<Case> cases = {
      {"no upgrade headers", "Connection: close\r\n", false},
      {"bad version",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
       "Sec-WebSocket-Key: " +
           key + "\r\n",
       true},
      {"no version",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: " + key + "\r\n", true},
      {"short key",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: abc\r\n",
       false},
      {"key not base64",
       "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j*Q==\r\n",
       false},
      {"no key", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n",
       false},
  };
  for (const auto& c : cases) {
    std::string answer =
        rawRequest("GET /ws/echo/x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 426 Upgrade Required\r\n", 0), 0u) << c.name << "\n" << answer;
    EXPECT_NE(answer.find("\r\n\r\nUpgrade Required"), std::string::npos) << c.name;
    EXPECT_NE(answer.find("text/plain; charset=utf-8"), std::string::npos) << c.name;
    EXPECT_EQ(answer.find("Sec-WebSocket-Version: 13") != std::string::npos, c.versionHeader)
        << c.name;
  }
  // A well-formed handshake on the same path is accepted.
  std::string ok = rawRequest(
      "GET /ws/echo/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: "
      "websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
      key + "\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 101", 0), 0u) << ok;
  EXPECT_NE(ok.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << ok;
}

TEST_F(SocketTest, EndGivesThePeersCloseCodeOnce) {
  using Ending = void (*)(websocket::stream<tcp::socket>&);
  const std::vector<Ending> endings = {
      [](websocket::stream<tcp::socket>& ws) {
        ws.close(websocket::close_reason(websocket::close_code::normal, "bye"));
      },
      // A close frame without a code.
      [](websocket::stream<tcp::socket>& ws) { ws.close(websocket::close_reason()); },
      // The network connection ends without a close frame.
      [](websocket::stream<tcp::socket>& ws) { ws.next_layer().close(); },
      // The same with a reset.
      [](websocket::stream<tcp::socket>& ws) {
        linger l{1, 0};
        setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ws.next_layer().close();
      },
  };
  for (size_t i = 0; i < endings.size(); ++i) {
    auto ws = open("/ws/echo/x");
    read(*ws);
    endings[i](*ws);
    ASSERT_TRUE(seen_.waitEnds(i + 1)) << i;
  }
  std::this_thread::sleep_for(100ms);  // no second end may follow
  std::lock_guard lock(seen_.mu);
  ASSERT_EQ(seen_.ends.size(), 4u);
  EXPECT_EQ(seen_.ends[0].closeCode, 1000);
  EXPECT_EQ(seen_.ends[0].error, "websocket: close 1000 (normal): bye");
  EXPECT_EQ(seen_.ends[1].closeCode, 1005);
  EXPECT_EQ(seen_.ends[1].error, "websocket: close 1005 (no status)");
  EXPECT_EQ(seen_.ends[2].closeCode, 1006);
  EXPECT_EQ(seen_.ends[2].error, "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(seen_.ends[3].closeCode, 1006);
  // Sends to an ended connection are dropped.
  seen_.lastSocket->send("late");
  seen_.lastSocket->close();
}

TEST_F(SocketTest, MessageOverTheLimitClosesWith1009) {
  auto ws = open("/ws/echo/x");
  read(*ws);
  ws->write(asio::buffer(std::string(web::kSocketMessageLimit, 'a')));  // at the limit
  EXPECT_EQ(read(*ws).size(), web::kSocketMessageLimit);
  ws->write(asio::buffer(std::string(web::kSocketMessageLimit + 1, 'a')));
  beast::flat_buffer b;
  boost::system::error_code ec;
  ws->read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws->reason().code, websocket::close_code::too_big);
  ASSERT_TRUE(seen_.waitEnds(1));
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.ends[0].closeCode, 0);
  EXPECT_EQ(seen_.ends[0].error, "websocket: read limit exceeded");
  EXPECT_EQ(seen_.messages.size(), 1u);  // only the message at the limit arrived
}

TEST_F(SocketTest, PeerThatStopsReadingIsDropped) {
  auto slow = open("/ws/echo/slow");
  read(*slow);
  auto other = open("/ws/echo/other");
  read(*other);
  slow->write(asio::buffer(std::string("flood")));
  // The slow peer reads nothing until the server has given up on it.
  ASSERT_TRUE(seen_.waitEnds(1));
  {
    std::lock_guard lock(seen_.mu);
    EXPECT_EQ(seen_.ends[0].closeCode, 0);
    EXPECT_EQ(seen_.ends[0].error, "websocket: dropped: the peer does not read its frames");
  }
  // The other connection is unaffected.
  other->write(asio::buffer(std::string("still here")));
  EXPECT_EQ(read(*other), "still here");
  // What the slow peer finds is some whole frames, then the end of the connection.
  size_t frames = 0;
  boost::system::error_code ec;
  for (;;) {
    beast::flat_buffer b;
    slow->read(b, ec);
    if (ec) break;
    EXPECT_EQ(b.size(), 512u * 1024);
    ++frames;
  }
  EXPECT_LT(frames, 64u);
  EXPECT_NE(ec, websocket::error::closed);
}

TEST_F(SocketTest, CloseWithCodeEndsWithThatCodeAndHandsNothingOnAfterIt) {
  auto ws = open("/ws/echo/x");
  read(*ws);
  std::shared_ptr<web::Socket> socket;
  {
    std::lock_guard lock(seen_.mu);
    socket = seen_.lastSocket;
  }
  socket->closeWithCode(1008);
  // The peer reads the close frame; what it sends before it answers goes nowhere.
  beast::flat_buffer b;
  boost::system::error_code ec;
  ws->write(asio::buffer(std::string("after the close")), ec);
  ws->read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(ws->reason().code, 1008);
  ASSERT_TRUE(seen_.waitEnds(1));
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.ends[0].closeCode, 1008) << seen_.ends[0].error;
  EXPECT_TRUE(seen_.messages.empty());
}

TEST_F(SocketTest, APeerThatNeverAnswersTheCloseIsDroppedAfterTheGrace) {
  // The handshake by hand; then the peer neither reads nor answers.
  tcp::socket s = connect();
  asio::write(s, asio::buffer(std::string(
                     "GET /ws/echo/mute HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                     "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
  std::shared_ptr<web::Socket> socket;
  for (int i = 0; i < 200 && !socket; ++i) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lock(seen_.mu);
    socket = seen_.lastSocket;
  }
  ASSERT_TRUE(socket);
  const auto start = std::chrono::steady_clock::now();
  socket->closeWithCode(1008);
  ASSERT_TRUE(seen_.waitEnds(1));
  EXPECT_GE(std::chrono::steady_clock::now() - start, web::kSocketCloseGrace - 100ms);
  std::lock_guard lock(seen_.mu);
  EXPECT_EQ(seen_.ends[0].error, "websocket: dropped: the peer did not answer the close");
}

TEST_F(SocketTest, ARoomsFramesReachEveryOtherMemberOnEveryLoopInOrder) {
  // Six members, spread over the server's two network threads.
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> members;
  for (int i = 0; i < 6; ++i) members.push_back(open("/ws/room"));
  for (auto& m : members) {  // each one is in the room once its answer comes back
    m->write(asio::buffer(std::string("here")));
    EXPECT_EQ(read(*m), "re:here");
  }
  members[0]->write(asio::buffer(std::string("fan:300")));
  for (size_t i = 1; i < members.size(); ++i) {
    for (int n = 0; n < 300; ++n) ASSERT_EQ(read(*members[i]), std::string("f").append(std::to_string(n))) << i;
  }
  // Not to the sender: its next frame is the answer to what it says next.
  members[0]->write(asio::buffer(std::string("after")));
  EXPECT_EQ(read(*members[0]), "re:after");
  // A member that left gets nothing more, and the others go on.
  members[5]->close(websocket::close_code::normal);
  ASSERT_TRUE(seen_.waitEnds(1));
  members[1]->write(asio::buffer(std::string("fan:2")));
  for (size_t i : {0, 2, 3, 4}) {
    EXPECT_EQ(read(*members[i]), "f0") << i;
    EXPECT_EQ(read(*members[i]), "f1") << i;
  }
  for (size_t i = 0; i < 5; ++i) members[i]->close(websocket::close_code::normal);
  ASSERT_TRUE(seen_.waitEnds(6));
}

TEST_F(SocketTest, ANewerListReplacesTheOneStillQueuedForASlowMember) {
  auto sender = open("/ws/room");
  auto slow = open("/ws/room");
  for (auto* m : {sender.get(), slow.get()}) {
    m->write(asio::buffer(std::string("here")));
    EXPECT_EQ(read(*m), "re:here");
  }
  sender->write(asio::buffer(std::string("lists:64")));
  EXPECT_EQ(read(*sender), "re:lists:64");
  std::this_thread::sleep_for(200ms);  // the slow member's thread has queued them all
  // It gets every event in order, the lists in order with the newest last, fewer
  // lists than were sent, and stays connected.
  int events = 0, lastList = -1, lists = 0;
  while (events < 64 || lastList < 63) {
    const std::string f = read(*slow);
    if (f[0] == 'e') {
      ASSERT_EQ(f, "e" + std::to_string(events));
      ++events;
      continue;
    }
    ASSERT_EQ(f[0], 'L');
    const int number = std::stoi(f.substr(1));
    EXPECT_GT(number, lastList);
    EXPECT_EQ(f.size(), f.find(':') + 1 + 512 * 1024);
    lastList = number;
    ++lists;
  }
  EXPECT_LT(lists, 64);
  slow->write(asio::buffer(std::string("still here")));
  EXPECT_EQ(read(*slow), "re:still here");
  {
    std::lock_guard lock(seen_.mu);
    EXPECT_TRUE(seen_.ends.empty());
  }
  sender->close(websocket::close_code::normal);
  slow->close(websocket::close_code::normal);
  ASSERT_TRUE(seen_.waitEnds(2));
}

}  // namespace
