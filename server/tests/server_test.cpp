// The HTTP server over real sockets, with time limits scaled down: idle and head
// limits, stalled and slow bodies, stalled writes, the connection ceiling and the
// orderly stop (requests in flight finish, sockets are closed with 1001).

// clang-format off
#include <utility>  // before Asio: its awaitable.hpp needs it with gcc 12
// clang-format on

#include "web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "web/app.h"
#include "web/ctx.h"
#include "web/socket.h"

namespace web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- routes of the test application -----------------------------------------------------

void ping(Ctx& ctx) {
  ctx.message(200, "pong");
}

void bodySize(Ctx& ctx) {
  ctx.message(200, std::to_string(ctx.body().size()));
}

void big(Ctx& ctx) {
  ctx.json(200, "\"" + std::string(16 << 20, 'b') + "\"");
}

void who(Ctx& ctx) {
  ctx.message(200, "worker");
}

void bigOnWorker(Ctx& ctx) {
  ctx.json(200, "\"" + std::string(1 << 20, 'w') + "\"");
}

void slow(Ctx& ctx) {
  std::this_thread::sleep_for(600ms);
  ctx.message(200, "slow done");
}

class Echo final : public SocketSession {
 public:
  explicit Echo(std::shared_ptr<Socket> s) : socket_(std::move(s)) {}
  void onMessage(std::string message) override { socket_->send(std::move(message)); }
  void onEnd(const SocketEnd&) override {}

 private:
  std::shared_ptr<Socket> socket_;
};

std::shared_ptr<SocketSession> echo(Ctx&, std::shared_ptr<Socket> socket) {
  return std::make_shared<Echo>(std::move(socket));
}

// --- a raw client -----------------------------------------------------------------------

class Client {
 public:
  explicit Client(uint16_t port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // False once the peer has closed.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads what arrives within `within`; sets *closed when the peer closed (or reset).
  std::string read(std::chrono::milliseconds within, bool* closed = nullptr) {
    std::string out;
    auto until = Clock::now() + within;
    if (closed != nullptr) *closed = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads until the bytes hold text (or within passes, or the peer closes).
  std::string readUntil(std::string_view text, std::chrono::milliseconds within) {
    std::string out;
    auto until = Clock::now() + within;
    bool closed = false;
    while (!closed && out.find(text) == std::string::npos && Clock::now() < until) {
      out += read(20ms, &closed);
    }
    return out;
  }

  // Reads until the bytes hold a whole answer with its Content-Length body.
  std::string answer(std::chrono::milliseconds within = 5000ms) {
    std::string out;
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
      size_t end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = out.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 16));
        if (out.size() >= end + 4 + len) return out;
      }
      bool closed = false;
      out += read(50ms, &closed);
      if (closed) return out;
    }
    return out;
  }

  bool closedWithin(std::chrono::milliseconds within) {
    bool closed = false;
    auto until = Clock::now() + within;
    while (!closed && Clock::now() < until) read(until - Clock::now() > 0ms ? 50ms : 0ms, &closed);
    return closed;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n";

// --- the fixture ------------------------------------------------------------------------

class ServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits) {
    app_ = std::make_unique<App>("test");
    Group g = app_->group("");
    g.get("/ping", {ping}, kNonBlocking);
    g.post("/size", {bodySize});
    g.get("/big", {big}, kNonBlocking);
    g.get("/slow", {slow});
    g.get("/who", {who});
    g.get("/big-worker", {bigOnWorker});
    g.socket("/ws/echo", echo);
    server_ = std::make_unique<Server>(*app_, 2, 4, 2, limits);
    ASSERT_EQ(server_->listen("0"), "");
    port_ = server_->port();
    ASSERT_NE(port_, 0);
    done_ = std::async(std::launch::async, [this] { server_->run(); });
  }

  void TearDown() override {
    if (server_) {
      server_->stop();
      done_.wait();
    }
  }

  bool connectionsDropTo(size_t n, std::chrono::milliseconds within) {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
      if (server_->connections() <= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return server_->connections() <= n;
  }

  bool bufferedReach(size_t bytes, std::chrono::milliseconds within) {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
      if (server_->bufferedBytes() >= bytes) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  bool connectionsReach(size_t n, std::chrono::milliseconds within) {
    auto until = Clock::now() + within;
    while (Clock::now() < until) {
      if (server_->connections() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::unique_ptr<App> app_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::future<void> done_;
};

ServerLimits fast() {
  ServerLimits l;
  l.idle = 400ms;
  l.head = 400ms;
  l.bodyGrace = 400ms;
  l.bodyMinRate = 1000;
  l.bodyStall = 400ms;
  l.writeStall = 400ms;
  l.stopGrace = 2000ms;
  l.maxConnections = 1000;
  return l;
}

TEST_F(ServerTest, IdleConnectionsAreClosed) {
  ServerLimits l = fast();
  l.idle = 500ms;
  start(l);
  Client fresh(port_);
  Client kept(port_);
  ASSERT_TRUE(kept.send(kPing));
  EXPECT_NE(kept.answer().find("pong"), std::string::npos);
  EXPECT_FALSE(fresh.closedWithin(100ms));
  EXPECT_TRUE(fresh.closedWithin(5000ms));
  EXPECT_TRUE(kept.closedWithin(5000ms));
}

// Answers of routes that run on the workers leave from the worker when the socket
// takes them whole; the connection goes on exactly as if its network thread had
// written them: requests one after the other, pipelined ones, HEAD, an answer too
// large for the worker, the idle limit afterwards.
TEST_F(ServerTest, KeptAliveConnectionsOfWorkerRoutesServeEveryRequestInOrder) {
  ServerLimits l = fast();
  l.idle = 500ms;
  start(l);
  Client c(port_);
  auto post = [](size_t n) {
    return "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
           std::string(n, 'x');
  };
  for (size_t n : {1, 20, 300}) {
    ASSERT_TRUE(c.send(post(n)));
    EXPECT_NE(c.answer().find("{\"message\":\"" + std::to_string(n) + "\"}"), std::string::npos);
  }
  // Two at once: both answered, in order.
  ASSERT_TRUE(c.send(post(7) + post(8)));
  std::string both = c.readUntil("{\"message\":\"8\"}", 5000ms);
  ASSERT_NE(both.find("{\"message\":\"7\"}"), std::string::npos) << both;
  EXPECT_LT(both.find("{\"message\":\"7\"}"), both.find("{\"message\":\"8\"}"));
  // HEAD: the head alone, with the length of the body it leaves out.
  ASSERT_TRUE(c.send("HEAD /who HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string head = c.readUntil("\r\n\r\n", 5000ms);
  EXPECT_NE(head.find("Content-Length: 20\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("worker"), std::string::npos) << head;
  // After a large answer the next request is still served.
  ASSERT_TRUE(c.send("GET /big-worker HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_GE(c.answer(10000ms).size(), size_t{1 << 20});
  ASSERT_TRUE(c.send("GET /who HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_NE(c.answer().find("{\"message\":\"worker\"}"), std::string::npos);
  // Then the idle limit ends it.
  EXPECT_FALSE(c.closedWithin(100ms));
  EXPECT_TRUE(c.closedWithin(5000ms));
  EXPECT_TRUE(connectionsDropTo(0, 2000ms));
}

// The head counts from its first byte: a head that trickles in, each pause well
// below the idle limit, is cut at the head limit.
TEST_F(ServerTest, HeadMustArriveWithinItsLimit) {
  ServerLimits l = fast();
  l.idle = 10s;
  l.head = 1000ms;
  start(l);
  Client c(port_);
  ASSERT_TRUE(c.send("GET /ping HTTP/1.1\r\n"));
  bool closed = false;
  std::string got;
  auto until = Clock::now() + 5s;
  while (!closed && Clock::now() < until) {
    c.send("X-Slow: 1\r\n");
    got += c.read(100ms, &closed);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");  // no answer: the request was never complete
  // A head that arrives in time is answered.
  Client ok(port_);
  ASSERT_TRUE(ok.send("GET /ping HTTP/1.1\r\n"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(ok.send("Host: t\r\n\r\n"));
  EXPECT_NE(ok.answer().find("200 OK"), std::string::npos);
}

TEST_F(ServerTest, StalledBodyIsClosed) {
  ServerLimits l = fast();
  l.bodyGrace = 10s;
  l.bodyStall = 500ms;
  start(l);
  Client c(port_);
  ASSERT_TRUE(c.send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" +
                     std::string(90000, 'x')));
  bool closed = false;
  std::string got = c.read(5000ms, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(connectionsDropTo(0, 2000ms));
}

TEST_F(ServerTest, BodyBelowTheMinimalRateIsClosed) {
  ServerLimits l = fast();
  l.bodyGrace = 300ms;
  l.bodyMinRate = 1000;
  l.bodyStall = 10s;
  start(l);
  // 100 bytes a second, never pausing long: closed once the grace has passed.
  Client slowBody(port_);
  ASSERT_TRUE(slowBody.send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n"));
  bool closed = false;
  std::string got;
  auto until = Clock::now() + 5s;
  while (!closed && Clock::now() < until) {
    slowBody.send(std::string(10, 'x'));
    got += slowBody.read(100ms, &closed);
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  // Twenty times the rate, in pieces: answered.
  Client fair(port_);
  ASSERT_TRUE(fair.send("POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 6000\r\n\r\n"));
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fair.send(std::string(1000, 'y')));
  }
  EXPECT_NE(fair.answer().find("{\"message\":\"6000\"}"), std::string::npos);
}

TEST_F(ServerTest, StalledWriteIsClosed) {
  ServerLimits l = fast();
  l.writeStall = 500ms;
  start(l);
  Client reader(port_, 4096);
  ASSERT_TRUE(reader.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(connectionsReach(1, 2000ms));
  // The client reads nothing: the answer stalls and the connection is closed with
  // only part of it sent.
  EXPECT_TRUE(connectionsDropTo(0, 5000ms));
  bool closed = false;
  size_t got = 0;
  for (int i = 0; i < 100 && !closed; ++i) got += reader.read(100ms, &closed).size();
  EXPECT_TRUE(closed);
  EXPECT_LT(got, size_t{16 << 20});
  // One that reads gets the whole answer.
  Client ok(port_);
  ASSERT_TRUE(ok.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_GE(ok.answer(10000ms).size(), size_t{16 << 20});
}

TEST_F(ServerTest, BodiesOverTheBufferBudgetShedTheLongestStalledFirst) {
  ServerLimits l = fast();
  l.bodyGrace = 20s;
  l.bodyStall = 20s;
  l.bufferBudget = 1 << 20;
  start(l);
  const std::string head = "POST /size HTTP/1.1\r\nHost: t\r\nContent-Length: 500000\r\n\r\n";
  // Three bodies stall 100 KB short of their end, each 400 KB in memory: the third
  // is over the budget, and the first, which has waited longest, makes room.
  // Each body is wholly held before the next starts, so that the order in which
  // they last moved is the order in which they were sent, however slow the machine.
  Client first(port_), second(port_), third(port_);
  size_t sent = 0;
  for (Client* c : {&first, &second}) {
    ASSERT_TRUE(c->send(head + std::string(400000, 'x')));
    sent += 400000;
    ASSERT_TRUE(bufferedReach(sent, 5000ms));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(third.send(head + std::string(400000, 'x')));
  EXPECT_TRUE(first.closedWithin(2000ms));
  EXPECT_FALSE(second.closedWithin(300ms));
  EXPECT_FALSE(third.closedWithin(10ms));
  // The others go on as if nothing had happened.
  ASSERT_TRUE(second.send(std::string(100000, 'y')));
  EXPECT_NE(second.answer().find("{\"message\":\"500000\"}"), std::string::npos);
  Client ping(port_);
  ASSERT_TRUE(ping.send(kPing));
  EXPECT_NE(ping.answer().find("pong"), std::string::npos);
}

TEST_F(ServerTest, AnswersWaitingForReadersShareTheBufferBudget) {
  ServerLimits l = fast();
  l.writeStall = 20s;
  l.bufferBudget = 1 << 20;
  start(l);
  // Two readers that read nothing of a 16 MiB answer: the first, which has waited
  // longer, is shed for the second; the second keeps its connection.
  Client first(port_, 4096), second(port_, 4096);
  ASSERT_TRUE(first.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(second.send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) first.read(20ms, &closed);
  EXPECT_TRUE(closed);
  // The second reads its answer whole once it reads.
  EXPECT_GE(second.answer(10000ms).size(), size_t{16 << 20});
}

TEST_F(ServerTest, CeilingClosesTheOldestWaitingConnection) {
  ServerLimits l = fast();
  l.idle = 10s;
  l.head = 10s;
  l.bodyGrace = 10s;
  l.bodyStall = 10s;
  l.maxConnections = 3;
  start(l);
  Client oldest(port_);
  ASSERT_TRUE(connectionsReach(1, 2000ms));
  Client partialHead(port_);
  ASSERT_TRUE(partialHead.send("GET /ping HTTP/1.1\r\n"));
  ASSERT_TRUE(connectionsReach(2, 2000ms));
  Client kept(port_);
  ASSERT_TRUE(kept.send(kPing));
  ASSERT_NE(kept.answer().find("pong"), std::string::npos);

  // At the ceiling, a new client is served; the one waiting longest makes room.
  Client fresh(port_);
  ASSERT_TRUE(fresh.send(kPing));
  EXPECT_NE(fresh.answer().find("pong"), std::string::npos);
  EXPECT_TRUE(oldest.closedWithin(2000ms));
  // Next in line: the connection still sending its head.
  Client another(port_);
  ASSERT_TRUE(another.send(kPing));
  EXPECT_NE(another.answer().find("pong"), std::string::npos);
  EXPECT_TRUE(partialHead.closedWithin(2000ms));
  EXPECT_FALSE(kept.closedWithin(200ms));
}

TEST_F(ServerTest, CeilingRefusesWhenEveryConnectionIsBusy) {
  ServerLimits l = fast();
  l.bodyGrace = 10s;
  l.bodyStall = 10s;
  l.maxConnections = 2;
  start(l);
  // Two requests in the middle of their bodies: busy, not to be closed. The
  // interim answer shows that the server has read the head.
  Client a(port_);
  Client b(port_);
  for (Client* c : {&a, &b}) {
    ASSERT_TRUE(c->send(
        "POST /size HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"));
    ASSERT_NE(c->readUntil("100 Continue\r\n\r\n", 5000ms).find("100 Continue"), std::string::npos);
    ASSERT_TRUE(c->send("12345"));
  }
  Client refused(port_);
  bool closed = false;
  refused.send(kPing);
  EXPECT_EQ(refused.read(2000ms, &closed), "");
  EXPECT_TRUE(closed);
  // The busy ones go on.
  ASSERT_TRUE(a.send("67890"));
  EXPECT_NE(a.answer().find("{\"message\":\"10\"}"), std::string::npos);
}

TEST(ConnectionCeiling, KeepsAReserve) {
  EXPECT_EQ(connectionCeiling(20000), 17500u);
  EXPECT_EQ(connectionCeiling(1024), 768u);
  EXPECT_EQ(connectionCeiling(300), 64u);
}

// An orderly stop: the request in flight completes (and is the connection's last),
// the connection that waits for a request is closed, the socket session gets 1001,
// and run() returns.
TEST_F(ServerTest, OrderlyStop) {
  start(fast());
  Client waiting(port_);
  ASSERT_TRUE(waiting.send(kPing));
  ASSERT_NE(waiting.answer().find("pong"), std::string::npos);

  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  boost::asio::io_context io;
  websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port_);
  ws.next_layer().connect(ep);
  ws.handshake("127.0.0.1", "/ws/echo");
  ws.write(boost::asio::buffer(std::string("hello")));
  beast::flat_buffer wsBuffer;
  ws.read(wsBuffer);
  EXPECT_EQ(beast::buffers_to_string(wsBuffer.data()), "hello");
  wsBuffer.consume(wsBuffer.size());

  Client inFlight(port_);
  ASSERT_TRUE(inFlight.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(200ms);  // the handler is running
  server_->stop();

  std::string answer = inFlight.answer();
  EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("slow done"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(inFlight.closedWithin(2000ms));
  EXPECT_TRUE(waiting.closedWithin(2000ms));

  boost::system::error_code ec;
  ws.read(wsBuffer, ec);  // answers the close frame
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, websocket::close_code::going_away);

  EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
  Client late(port_);
  EXPECT_FALSE(late.connected() && late.send(kPing) && !late.closedWithin(1000ms));
}

// What does not end by itself within the grace is cut, and run() returns.
TEST_F(ServerTest, StopEndsTheRestAfterTheGrace) {
  ServerLimits l = fast();
  l.head = 30s;
  l.stopGrace = 300ms;
  start(l);
  Client partial(port_);
  ASSERT_TRUE(partial.send("GET /ping HTTP/1.1\r\n"));
  ASSERT_TRUE(connectionsReach(1, 2000ms));
  server_->stop();
  EXPECT_EQ(done_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(partial.closedWithin(2000ms));
}

}  // namespace
}  // namespace web
