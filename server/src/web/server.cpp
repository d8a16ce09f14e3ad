// clang-format off
#include <utility>  // before Asio: its awaitable.hpp needs it with gcc 12
// clang-format on

#include "web/server.h"

#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/memory.h"
#include "log/log.h"
#include "web/access_log.h"
#include "web/app.h"
#include "web/buffer_budget.h"
#include "web/client_address.h"
#include "web/ctx.h"
#include "web/framing.h"
#include "web/live_sockets.h"
#include "web/received.h"
#include "web/router.h"
#include "web/socket_session.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes asked of the socket per read of a head.
constexpr size_t kReadSize = 8192;
// The largest answer body a worker writes itself (Server::Impl::answerOnWorker).
constexpr size_t kWorkerAnswerLimit = 64 * 1024;
// A request whose body or answer is at least this large leaves memory worth
// giving back once it is over.
constexpr size_t kLargeMessage = 256 * 1024;
// The nice value of the password-hashing threads. Measured with a flood of 200
// connections of logins: at 0 the store-bound routes slow down several times
// over; at 5 they keep their latency at rest.
constexpr int kHashingNice = 5;

// The Date header text, recomputed once per second on each thread.
std::string_view httpDateView() {
  thread_local time_t cachedSecond = -1;
  thread_local char text[40];
  thread_local size_t length = 0;
  time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    length = strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return {text, length};
}

// The status line and headers of an answer, in the bytes and order the HTTP
// library would write them: the status line with the library's reason phrase,
// Date, Content-Type (not for bodyless statuses), the handler's headers in their
// order, Connection where the version's default does not say it (close on 1.1,
// keep-alive on 1.0), then Content-Length (not for bodyless statuses). The texts of
// a connection's answers are built into one buffer that the connection reuses.
void appendHead(std::string& out, const Response& r, unsigned version, bool keepAlive,
                bool bodyless, uint64_t bodySize) {
  out.clear();
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char num[24];
  auto [end, err] = std::to_chars(num, num + sizeof num, r.status);
  (void)err;
  out.append(num, end);
  out.push_back(' ');
  out.append(http::obsolete_reason(static_cast<http::status>(r.status)));
  out.append("\r\nDate: ");
  out.append(httpDateView());
  out.append("\r\n");
  if (!r.contentType.empty() && !bodyless) {
    out.append("Content-Type: ").append(r.contentType).append("\r\n");
  }
  for (const auto& h : r.headers) out.append(h.name).append(": ").append(h.value).append("\r\n");
  if (version >= 11 && !keepAlive) out.append("Connection: close\r\n");
  if (version == 10 && keepAlive) out.append("Connection: keep-alive\r\n");
  if (!bodyless) {
    end = std::to_chars(num, num + sizeof num, bodySize).ptr;
    out.append("Content-Length: ").append(num, end).append("\r\n");
  }
  out.append("\r\n");
}

// A plain-text answer written by the server itself before any routing.
http::response<http::string_body> plainAnswer(unsigned status, std::string_view text,
                                              unsigned version) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::date, httpDateView());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

bool isBodylessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool peerLeft(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout;
}

// What a connection is doing, as far as the ceiling and a stop care.
enum class Phase : uint8_t {
  kBusy,  // a request is read, handled or answered; or a socket session
  kIdle,  // waiting for the first byte of a request
  kHead,  // reading the rest of a request's head
};

int64_t ticks(Clock::time_point t) {
  return t.time_since_epoch().count();
}

// One open connection. The stream belongs to the connection's strand; the atomics
// are written there and read by the sweeps, the ceiling and the stop, which act on
// what they find by posting to the strand (where it is checked again). While a body
// arrives or an answer waits for its reader, the connection holds what they take on
// the server's buffer budget; shedding it ends the connection.
struct Conn final : BufferBudget::Holder, std::enable_shared_from_this<Conn> {
  explicit Conn(asio::any_io_executor ex) : executor(std::move(ex)) {}

  void shed() override {
    auto self = weak_from_this().lock();
    if (!self) return;
    asio::post(executor, [self] { self->closeSocket(); });
  }

  // Closes the socket at once (on the strand).
  void closeSocket() {
    std::lock_guard lock(socketMu);
    boost::system::error_code ec;
    if (stream != nullptr) stream->socket().close(ec);
  }

  asio::any_io_executor executor;
  beast::tcp_stream* stream = nullptr;  // nullptr once handed to a socket session
  SocketLoop* socketLoop = nullptr;     // its loop's, for a socket session
  std::atomic<Phase> phase{Phase::kBusy};
  std::atomic<int64_t> waitingSince{0};
  std::atomic<int64_t> deadline{0};  // when the network wait under way must end; 0: none
  // Chosen to make room: not chosen again (unless it got busy first), so that each
  // new connection over the ceiling closes a waiting connection of its own.
  std::atomic<bool> evicting{false};

  void limit(Clock::time_point at) { deadline.store(ticks(at), std::memory_order_relaxed); }
  void unlimit() { deadline.store(0, std::memory_order_relaxed); }

  std::list<std::shared_ptr<Conn>>::iterator pos;  // under the registry's lock

  // A worker that answered a request itself writes the answer and starts the wait
  // for the next request while the connection's coroutine is suspended; what acts
  // on the socket from the strand meanwhile (cancelling, closing) waits for it here.
  std::mutex socketMu;
  // That wait's outcome: the next request's first byte, or the error that ended it.
  char firstByte = 0;
  size_t firstRead = 0;
  boost::system::error_code waitError;
};

// Every open connection. Its lock is taken when a connection opens or ends, when
// they are counted, and by the sweeps; never per request.
class Registry {
 public:
  // A new connection waits for its first request from the moment it is taken, also
  // before its session has begun on its loop.
  std::shared_ptr<Conn> add(asio::any_io_executor ex) {
    auto c = std::make_shared<Conn>(std::move(ex));
    c->phase.store(Phase::kIdle, std::memory_order_relaxed);
    c->waitingSince.store(ticks(Clock::now()), std::memory_order_relaxed);
    std::lock_guard lock(mu_);
    all_.push_front(c);
    c->pos = all_.begin();
    return c;
  }

  void remove(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu_);
    all_.erase(c->pos);
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return all_.size();
  }

  // The connection that has waited longest (for a request or the rest of its
  // head) and is not chosen already, now marked as chosen; nullptr when none.
  std::shared_ptr<Conn> chooseOldestWaiting() const {
    std::lock_guard lock(mu_);
    std::shared_ptr<Conn> best;
    int64_t since = 0;
    for (const auto& c : all_) {
      if (c->phase.load(std::memory_order_relaxed) == Phase::kBusy) continue;
      if (c->evicting.load(std::memory_order_relaxed)) continue;
      const int64_t s = c->waitingSince.load(std::memory_order_relaxed);
      if (!best || s < since) {
        best = c;
        since = s;
      }
    }
    if (best) best->evicting.store(true, std::memory_order_relaxed);
    return best;
  }

  // The connections whose network wait has passed its deadline at now.
  std::vector<std::shared_ptr<Conn>> overdue(int64_t now) const {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(mu_);
    for (const auto& c : all_) {
      const int64_t d = c->deadline.load(std::memory_order_relaxed);
      if (d != 0 && d <= now) out.push_back(c);
    }
    return out;
  }

  std::vector<std::shared_ptr<Conn>> snapshot() const {
    std::lock_guard lock(mu_);
    return {all_.begin(), all_.end()};
  }

 private:
  mutable std::mutex mu_;
  std::list<std::shared_ptr<Conn>> all_;
};

// Holds what a connection's body or answer takes on the budget for as long as it
// lives: the body while it arrives, the answer while it waits for its reader.
class BudgetHold {
 public:
  BudgetHold(BufferBudget& budget, Conn& conn) : budget_(budget), conn_(conn) {}
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() {
    if (held_) budget_.release(conn_);
  }
  // Holds bytes now, having moved some just now.
  void operator()(size_t bytes) {
    held_ = true;
    budget_.hold(conn_, bytes, ticks(Clock::now()));
  }

 private:
  BufferBudget& budget_;
  Conn& conn_;
  bool held_ = false;
};

// Whether the peer has closed its side (or reset the connection): a request it
// sent is no longer waited for. The socket is only looked at, not read.
bool peerHasLeft(int fd) {
  char c;
  const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Ends the network wait under way on a connection (on its strand).
void cancelWait(Conn& c) {
  std::lock_guard lock(c.socketMu);
  boost::system::error_code ec;
  if (c.stream != nullptr) c.stream->socket().cancel(ec);
}

// The most one sendfile call moves; the socket's send buffer usually takes less.
constexpr size_t kFileChunk = 1 << 20;

// Sends a file body after its header, from the file to the socket in the kernel,
// waiting for the socket to drain whenever its send buffer is full (at most stall
// at a time). A file that ends early (cut short since it was opened) or cannot be
// read leaves the answer short of its Content-Length: ec is set and the connection
// must end.
awaitable<void> sendFileBody(Conn& conn, Clock::duration stall, tcp::socket& socket,
                             const FileBody& file, boost::system::error_code& ec) {
  socket.native_non_blocking(true, ec);
  if (ec) co_return;
  off_t offset = static_cast<off_t>(file.offset());
  int64_t left = file.length();
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kFileChunk));
    const ssize_t n = ::sendfile(socket.native_handle(), file.fd(), &offset, want);
    if (n > 0) {
      left -= n;
    } else if (n == 0) {
      ec = asio::error::eof;
      co_return;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A peer that takes nothing for the write-stall limit loses the connection.
      conn.limit(Clock::now() + stall);
      co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
      conn.unlimit();
      if (ec) co_return;
    } else if (errno != EINTR) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      co_return;
    }
  }
}

}  // namespace

size_t connectionCeiling(size_t descriptorLimit) {
  const size_t reserve = std::max<size_t>(256, descriptorLimit / 8);
  return descriptorLimit > reserve + 64 ? descriptorLimit - reserve : 64;
}

struct Server::Impl {
  // Declared before the io_context: coroutine frames that it destroys at the end
  // still take themselves off these.
  Registry conns;
  LiveSockets liveSockets;

  const App& app;
  const ServerLimits limits;
  size_t ceiling = 0;
  // One event loop per network thread, each run by its thread alone: a connection
  // lives on one loop for its whole life, so its steps never need a lock or a strand
  // against each other, and no two network threads share a queue.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  // Each loop's deliveries of room frames to its socket connections.
  std::vector<std::unique_ptr<SocketLoop>> socketLoops;
  asio::io_context& io;  // the first loop: accepting, the sweeps, the stop
  asio::strand<asio::io_context::executor_type> control{io.get_executor()};
  size_t nextLoop = 0;  // on the control strand
  asio::thread_pool pool;
  asio::thread_pool hashing;
  tcp::acceptor acceptor{io};
  AccessLog accessLog;
  BufferBudget budget;
  std::atomic<bool> stopping{false};
  std::atomic<bool> trimPending{false};
  std::atomic<bool> cutShort{false};  // the stop's grace ran out
  std::unique_ptr<asio::signal_set> signals;
  // How often the time limits are checked: a quarter of the shortest, at most a
  // second.
  std::chrono::milliseconds sweepEvery{1000};
  asio::steady_timer sweepTimer{control};

  Impl(const App& a, size_t threads, size_t workers, size_t hashers, ServerLimits l)
      : app(a),
        limits(l),
        loops(makeLoops(threads)),
        io(*loops.front()),
        pool(workers),
        hashing(std::max<size_t>(1, hashers)),
        budget(l.bufferBudget) {
    lowerPriority(hashing, std::max<size_t>(1, hashers));
    for (auto& loop : loops) socketLoops.push_back(makeSocketLoop(*loop));
  }

  static std::vector<std::unique_ptr<asio::io_context>> makeLoops(size_t n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (size_t i = 0; i < std::max<size_t>(1, n); ++i) {
      out.push_back(std::make_unique<asio::io_context>(1));
    }
    return out;
  }

  // Gives each thread of the pool a lower scheduling priority (kHashingNice): a
  // flood of hashing then yields the cores to the network threads, the workers and
  // a store on the same machine whenever they want them, and has the rest.
  static void lowerPriority(asio::thread_pool& p, size_t threads) {
    // Shared: a thread may still be inside arrive_and_wait when wait() returns.
    auto all = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
    for (size_t i = 0; i < threads; ++i) {
      asio::post(p, [all] {
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kHashingNice);
        all->arrive_and_wait();  // so that each thread takes exactly one
      });
    }
    all->wait();
  }

  awaitable<void> acceptLoop();
  bool closeOldestWaiting();
  awaitable<void> session(std::shared_ptr<Conn> conn, tcp::socket socket);
  // What the session does after one request: read the next, having waited for its
  // first byte already (kWaited, the answer went out from the worker), or end.
  enum class Next { kNext, kWaited, kClose, kDone };
  // How far a worker got with the answer of the request it ran (answerOnWorker).
  struct WorkerAnswer {
    Conn& conn;
    beast::tcp_stream& stream;
    beast::flat_buffer& buffer;
    std::string& headText;
    Clock::time_point start;
    unsigned version;
    bool keepAlive;  // as the request and its framing allow
    bool allowed;    // the request is small enough for it
    bool logged = false;
    size_t sent = 0;  // bytes of the head and body written
    bool failed = false;
    bool waiting = false;  // the answer is out; the wait for the next request is on
  };
  template <class Handler>
  bool answerOnWorker(Ctx& ctx, WorkerAnswer& w, Handler& resume);
  awaitable<Next> serveOne(std::shared_ptr<Conn> conn, beast::tcp_stream& stream,
                           beast::flat_buffer& buffer, std::string& headText,
                           const std::string& ip);
  void setPhase(Conn& conn, Phase phase);
  void sweep();
  awaitable<void> readBody(Conn& conn, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                           http::request_parser<http::string_body>& parser,
                           boost::system::error_code& ec);
  template <class Message>
  awaitable<void> write(Conn& conn, beast::tcp_stream& stream, Message& message,
                        boost::system::error_code& ec);
  awaitable<void> writeBytes(Conn& conn, beast::tcp_stream& stream, std::string_view head,
                             std::string_view body, boost::system::error_code& ec,
                             bool more = false);
  awaitable<void> runPipeline(Ctx& ctx, int fd, WorkerAnswer* onWorker);
  awaitable<void> refuse(Conn& conn, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                         unsigned status, std::string_view text, unsigned version);
  void releaseMemorySoon();
  void beginStop();
  void awaitDrained(Clock::time_point until, bool cut = false);
  void watchSignals();
};

// --- accepting ---------------------------------------------------------------------

awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    // The loops take new connections in turn.
    const size_t which = nextLoop++ % loops.size();
    asio::io_context& loop = *loops[which];
    tcp::socket socket =
        co_await acceptor.async_accept(loop, asio::redirect_error(use_awaitable, ec));
    if (stopping || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors (or a connection reset before it was taken): make room
      // and go on accepting after a little while.
      if (ec == asio::error::no_descriptors) closeOldestWaiting();
      asio::steady_timer t(io, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    if (conns.size() >= ceiling && !closeOldestWaiting()) {
      socket.close(ec);  // every connection is busy with a request
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    auto conn = conns.add(executor);
    conn->socketLoop = socketLoops[which].get();
    asio::co_spawn(executor, session(std::move(conn), std::move(socket)), asio::detached);
  }
}

// Closes the connection that has waited longest for a request or its head, unless
// it is in the middle of a request by the time its loop gets to it. False when none
// waits.
bool Server::Impl::closeOldestWaiting() {
  std::shared_ptr<Conn> c = conns.chooseOldestWaiting();
  if (!c) return false;
  // Runs on the connection's loop after its session has begun (both were posted
  // there, in this order). A connection that is in the middle of a request by then
  // is spared; one that waits (for a request or the rest of its head) is closed.
  asio::post(c->executor, [c = c] {
    if (c->phase != Phase::kBusy) cancelWait(*c);
  });
  return true;
}

void Server::Impl::setPhase(Conn& conn, Phase phase) {
  if (phase != Phase::kBusy) {
    // A wait begins when the phase changes: the first wait of a connection began
    // when it was taken, not when its session got to run.
    if (conn.phase.load(std::memory_order_relaxed) != phase) {
      conn.waitingSince.store(ticks(Clock::now()), std::memory_order_relaxed);
    }
  } else {
    // A connection chosen to make room that got busy first escapes, and may be
    // chosen again at a later wait.
    conn.evicting.store(false, std::memory_order_relaxed);
  }
  conn.phase.store(phase, std::memory_order_relaxed);
}

// Ends the network waits that have passed their deadlines, then comes back after
// sweepEvery. On the control strand.
void Server::Impl::sweep() {
  for (auto& c : conns.overdue(ticks(Clock::now()))) {
    asio::post(c->executor, [c] {
      const int64_t d = c->deadline.load(std::memory_order_relaxed);
      if (d != 0 && d <= ticks(Clock::now())) cancelWait(*c);
    });
  }
  sweepTimer.expires_after(sweepEvery);
  sweepTimer.async_wait([this](boost::system::error_code ec) {
    if (!ec) sweep();
  });
}

// --- reading and writing with time limits ----------------------------------------------

// Reads the body: it must keep moving, no pause longer than bodyStall and, once
// bodyGrace has passed, bodyMinRate bytes a second on average.
awaitable<void> Server::Impl::readBody(Conn& conn, beast::tcp_stream& stream,
                                       beast::flat_buffer& buffer,
                                       http::request_parser<http::string_body>& parser,
                                       boost::system::error_code& ec) {
  // What the buffer holds already (often the whole of a small body) is parsed here.
  while (!parser.is_done() && buffer.size() > 0) {
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) ec = {};
    if (ec) co_return;
    if (used == 0) break;
  }
  const auto start = Clock::now();
  auto lastProgress = start;
  size_t received = parser.get().body().size();
  const size_t rate = std::max<size_t>(1, limits.bodyMinRate);
  // What has arrived is held on the budget until the body is whole.
  BudgetHold hold(budget, conn);
  while (!parser.is_done()) {
    const auto rateDeadline =
        start + limits.bodyGrace + std::chrono::milliseconds(received * 1000 / rate);
    conn.limit(std::min(lastProgress + limits.bodyStall, rateDeadline));
    co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    if (size_t now = parser.get().body().size(); now > received) {
      received = now;
      lastProgress = Clock::now();
      hold(received);
    }
  }
  conn.unlimit();
}

// Writes a message piece by piece; the connection ends when a piece makes no
// progress for writeStall.
template <class Message>
awaitable<void> Server::Impl::write(Conn& conn, beast::tcp_stream& stream, Message& message,
                                    boost::system::error_code& ec) {
  http::serializer<Message::is_request::value, typename Message::body_type,
                   typename Message::fields_type>
      sr{message};
  do {
    conn.limit(Clock::now() + limits.writeStall);
    co_await http::async_write_some(stream, sr, asio::redirect_error(use_awaitable, ec));
  } while (!ec && !sr.is_done());
  conn.unlimit();
}

// Writes an answer's head and body as they are, in as few system calls as the
// socket takes; the connection ends when a write makes no progress for writeStall.
// What waits for a slow reader is held on the budget. With more, the bytes wait in
// the socket for what follows (a file body), so that a small answer leaves in one
// packet.
awaitable<void> Server::Impl::writeBytes(Conn& conn, beast::tcp_stream& stream,
                                         std::string_view head, std::string_view body,
                                         boost::system::error_code& ec, bool more) {
  // The session made the socket non-blocking: the first try below never waits, a
  // socket whose buffer is full answers would_block instead of holding the network
  // thread.
  auto& socket = stream.socket();
  const asio::socket_base::message_flags flags = more ? MSG_MORE : 0;
  BudgetHold hold(budget, conn);
  bool waited = false;
  while (!head.empty() || !body.empty()) {
    std::array<asio::const_buffer, 2> pieces{asio::buffer(head.data(), head.size()),
                                             asio::buffer(body.data(), body.size())};
    // Most answers fit the socket's buffer: try at once before waiting.
    size_t n = socket.send(pieces, flags, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      hold(head.size() + body.size());
      waited = true;
      conn.limit(Clock::now() + limits.writeStall);
      n = co_await socket.async_send(pieces, flags, asio::redirect_error(use_awaitable, ec));
      conn.unlimit();
    } else if (waited && !ec) {
      hold(head.size() + body.size() - n);
    }
    if (ec) co_return;
    const size_t fromHead = std::min(n, head.size());
    head.remove_prefix(fromHead);
    body.remove_prefix(n - fromHead);
  }
}

// Answers a request that cannot be read further (too large, malformed), then closes
// gracefully: the client may still be sending its body, so the input is drained for
// a short while to let it read the answer instead of a connection reset.
awaitable<void> Server::Impl::refuse(Conn& conn, beast::tcp_stream& stream,
                                     beast::flat_buffer& buffer, unsigned status,
                                     std::string_view text, unsigned version) {
  boost::system::error_code ec;
  auto res = plainAnswer(status, text, version ? version : 11);
  co_await write(conn, stream, res, ec);
  if (ec) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  buffer.consume(buffer.size());
  auto until = Clock::now() + std::chrono::seconds(2);
  size_t drained = 0;
  std::vector<char> sink(64 * 1024);
  conn.limit(until);
  while (Clock::now() < until && drained < 64u * 1024 * 1024) {
    size_t n = co_await stream.async_read_some(asio::buffer(sink),
                                               asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
  conn.unlimit();
  stream.socket().close(ec);
}

// --- the pipeline --------------------------------------------------------------------

// A worker that has run a request's route writes the answer at once, when it is
// small and the socket takes it whole, and starts the wait for the connection's
// next request, whose first byte then resumes the connection's coroutine on its
// network thread: the network thread is not woken in between, which for a store
// read is a third of what the request costs. The worker never waits on the
// network: a socket that does not take the whole answer, a file body, a pipelined
// request, a large request or an ending connection leave the rest to the network
// thread as ever. On the worker; true when it has resumed or will resume the
// coroutine itself (resume is then taken).
template <class Handler>
bool Server::Impl::answerOnWorker(Ctx& ctx, WorkerAnswer& w, Handler& resume) {
  if (!w.allowed || !w.keepAlive || stopping || ctx.upgradeTo || ctx.abandoned) return false;
  const Response& r = ctx.res;
  if (r.file.open() || r.body.size() > kWorkerAnswerLimit || w.buffer.size() != 0) return false;
  accessLog.write(ctx, Clock::now() - w.start);
  w.logged = true;
  const bool bodyless = isBodylessStatus(r.status);
  const std::string_view body =
      bodyless || ctx.req.method == "HEAD" ? std::string_view() : std::string_view(r.body);
  appendHead(w.headText, r, w.version, true, bodyless, r.body.size());

  const auto keep = w.conn.shared_from_this();  // outlives the lock below
  std::lock_guard lock(w.conn.socketMu);
  auto& socket = w.stream.socket();
  std::array<iovec, 2> pieces{iovec{w.headText.data(), w.headText.size()},
                              iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = 2;
  ssize_t n;
  do {
    n = ::sendmsg(socket.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    w.failed = errno != EAGAIN && errno != EWOULDBLOCK;
    return false;
  }
  w.sent = static_cast<size_t>(n);
  if (w.sent < w.headText.size() + body.size()) return false;

  // The answer is out: wait for the next request as the session would. A read of
  // one byte (not a bare wait) also sees a request that arrived in between.
  setPhase(w.conn, Phase::kIdle);
  w.conn.limit(Clock::now() + limits.idle);
  w.buffer.shrink_to_fit();
  w.waiting = true;
  socket.async_read_some(
      asio::buffer(&w.conn.firstByte, 1),
      [keep, resume = std::move(resume)](boost::system::error_code ec, size_t got) mutable {
        keep->waitError = ec;
        keep->firstRead = got;
        std::move(resume)();
      });
  // A stop that began meanwhile finds the wait started, or is seen here.
  if (stopping) {
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }
  return true;
}

awaitable<void> Server::Impl::runPipeline(Ctx& ctx, int fd, WorkerAnswer* onWorker) {
  auto runChain = [&ctx](const Route& r) {
    try {
      for (Handler h : r.chain) {
        h(ctx);
        if (ctx.answered) break;
      }
    } catch (const std::exception& e) {
      // The exception's text is for the process log, never for the client.
      logging::printf("{} {}: {}", ctx.method(), ctx.path(), e.what());
      ctx.res = Response{};
      ctx.fail(500, "Internal Server Error");
    } catch (...) {
      logging::printf("{} {}: unknown exception", ctx.method(), ctx.path());
      ctx.res = Response{};
      ctx.fail(500, "Internal Server Error");
    }
  };

  app.front(ctx);
  if (ctx.answered) co_return;

  size_t from = 0;
  while (const Route* r = app.router().next(ctx.method(), ctx.path(), &from, &ctx.params)) {
    if (r->socket) {
      // The handshake and the connection's life follow in the session.
      if (!isWebSocketUpgrade(ctx)) continue;
      ctx.upgradeTo = r->socket;
      co_return;
    }
    if (r->blocking) {
      auto& workers = r->hashing ? hashing : pool;
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [&](auto resume) {
            asio::post(workers, [&, resume = std::move(resume)]() mutable {
              // A flood of logins leaves a queue here; what waits in it for a
              // client that has left since is not worth a hash, and would hold up
              // the clients behind it.
              if (r->hashing && peerHasLeft(fd)) {
                ctx.abandoned = true;
                ctx.fail(499, "the client closed the connection before its turn");
              } else {
                runChain(*r);
                if (ctx.answered && onWorker != nullptr && answerOnWorker(ctx, *onWorker, resume))
                  return;
              }
              auto ex = asio::get_associated_executor(resume);
              asio::post(ex, std::move(resume));
            });
          },
          use_awaitable);
    } else {
      runChain(*r);
    }
    if (ctx.answered) co_return;
  }
  app.noRoute(ctx);
}

// --- one connection --------------------------------------------------------------------

// One request of a connection whose next request has begun to arrive: its head and
// body, the pipeline and the answer. Its own coroutine, so that a connection waiting
// for its next request keeps only the small frame of the session loop.
awaitable<Server::Impl::Next> Server::Impl::serveOne(std::shared_ptr<Conn> conn,
                                                     beast::tcp_stream& stream,
                                                     beast::flat_buffer& buffer,
                                                     std::string& headText, const std::string& ip) {
  boost::system::error_code ec;
  // The rest of the head, within its limit of the first byte: read until the
  // buffer holds the whole head, more than the limit, or a line the parser will
  // refuse anyway.
  setPhase(*conn, Phase::kHead);
  conn->limit(Clock::now() + limits.head);
  HeadScan scan;
  size_t scanned = 0;
  for (;;) {
    std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
    scan = scanHead(bytes, scanned);
    scanned = bytes.size();
    if (scan.length != 0 || scan.folded || scan.bareLf || bytes.size() > kHeaderLimit) break;
    size_t n = co_await stream.async_read_some(buffer.prepare(kReadSize),
                                               asio::redirect_error(use_awaitable, ec));
    buffer.commit(n);
    if (ec) co_return Next::kClose;
  }
  setPhase(*conn, Phase::kBusy);
  if (scan.folded) {
    co_await refuse(*conn, stream, buffer, 400, "Bad Request", 11);
    co_return Next::kDone;
  }
  // The request line and the header lines, with the empty line that ends them,
  // fit in kHeaderLimit bytes together (the parser's own limit counts the line
  // and the fields apart). Without a bare line end the loop above stops only at
  // a whole head or past the limit.
  if (scan.length > kHeaderLimit || (scan.length == 0 && !scan.bareLf)) {
    co_await refuse(*conn, stream, buffer, 431, "Request Header Fields Too Large", 11);
    co_return Next::kDone;
  }

  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  // The buffered head is parsed here; the parser reads on by itself only when a
  // bare line end stopped the scan before the head was whole.
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == http::error::need_more) {
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(use_awaitable, ec));
  }
  if (ec == http::error::header_limit) {
    co_await refuse(*conn, stream, buffer, 431, "Request Header Fields Too Large", 11);
    co_return Next::kDone;
  }
  if (ec == http::error::body_limit) {
    co_await refuse(*conn, stream, buffer, 413, "Request Entity Too Large", parser.get().version());
    co_return Next::kDone;
  }
  if (peerLeft(ec)) co_return Next::kClose;
  if (ec) {
    co_await refuse(*conn, stream, buffer, 400, "Bad Request", 11);
    co_return Next::kDone;
  }
  conn->unlimit();  // the body and the answer have limits of their own

  std::vector<Header> headers = headerList(parser.get());
  const Framing framing = checkFraming(parser.get().version(), headers);
  if (framing == Framing::kFaulty) {
    co_await refuse(*conn, stream, buffer, 400, "Bad Request", parser.get().version());
    co_return Next::kDone;
  }

  if (auto len = parser.content_length(); len && *len > kBodyLimit) {
    co_await refuse(*conn, stream, buffer, 413, "Request Entity Too Large", parser.get().version());
    co_return Next::kDone;
  }

  if (!parser.is_done()) {
    auto& h = parser.get();
    auto expect = h[http::field::expect];
    if (h.version() >= 11 && equalsIgnoreCase(expect, "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, h.version()};
      co_await write(*conn, stream, cont, ec);
      if (ec) co_return Next::kClose;
    }
    co_await readBody(*conn, stream, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      co_await refuse(*conn, stream, buffer, 413, "Request Entity Too Large",
                      parser.get().version());
      co_return Next::kDone;
    }
    if (peerLeft(ec)) co_return Next::kClose;
    if (ec) {
      co_await refuse(*conn, stream, buffer, 400, "Bad Request", parser.get().version());
      co_return Next::kDone;
    }
  }

  auto start = Clock::now();
  http::request<http::string_body> breq = parser.release();
  const unsigned version = breq.version();

  Ctx ctx;
  fillRequest(ctx.req, breq, std::move(headers));
  ctx.req.remoteIp = clientAddress(ip, ctx.req.headers, trustedProxies());
  bool large = ctx.req.body.size() >= kLargeMessage;

  WorkerAnswer onWorker{*conn,
                        stream,
                        buffer,
                        headText,
                        start,
                        version,
                        breq.keep_alive() && framing == Framing::kSound,
                        !large};
  co_await runPipeline(ctx, stream.socket().native_handle(), &onWorker);
  if (onWorker.waiting) co_return Next::kWaited;

  if (ctx.upgradeTo) {
    // The connection belongs to the socket session from here on. A client sends
    // nothing before the handshake's answer, so the read buffer has served.
    buffer = beast::flat_buffer();
    conn->stream = nullptr;
    co_await acceptSocket(std::move(stream), std::move(breq), ctx, pool, accessLog, start,
                          liveSockets, *conn->socketLoop);
    co_return Next::kDone;
  }

  if (!onWorker.logged) accessLog.write(ctx, Clock::now() - start);
  if (ctx.abandoned || onWorker.failed) co_return Next::kClose;

  const bool keepAlive = breq.keep_alive() && framing == Framing::kSound && !stopping;
  const bool head = ctx.req.method == "HEAD";
  Response& r = ctx.res;
  const bool bodyless = isBodylessStatus(r.status);
  const std::string_view body = r.body;
  const uint64_t bodySize = r.file.open() ? static_cast<uint64_t>(r.file.length()) : body.size();
  large = large || r.body.size() >= kLargeMessage;

  if (onWorker.sent == 0) appendHead(headText, r, version, keepAlive, bodyless, bodySize);
  if (onWorker.sent > 0) {
    // The worker wrote the first part of the answer, with the head it built.
    std::string_view rest(headText);
    std::string_view restBody = head || bodyless ? std::string_view() : body;
    const size_t fromHead = std::min(onWorker.sent, rest.size());
    rest.remove_prefix(fromHead);
    restBody.remove_prefix(onWorker.sent - fromHead);
    co_await writeBytes(*conn, stream, rest, restBody, ec);
  } else if (head || bodyless) {
    co_await writeBytes(*conn, stream, headText, {}, ec);
  } else if (r.file.open()) {
    // The head, then the bytes straight from the file.
    co_await writeBytes(*conn, stream, headText, {}, ec, /*more=*/true);
    if (!ec) co_await sendFileBody(*conn, limits.writeStall, stream.socket(), r.file, ec);
  } else {
    co_await writeBytes(*conn, stream, headText, body, ec);
  }
  if (large) {
    ctx = Ctx{};
    breq = {};
    releaseMemorySoon();
  }
  if (ec || !keepAlive) co_return Next::kClose;
  // A large body grew the buffer; an idle connection should not keep that memory.
  if (buffer.size() == 0 && buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
  co_return Next::kNext;
}

awaitable<void> Server::Impl::session(std::shared_ptr<Conn> conn, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  conn->stream = &stream;
  struct Unregister {
    Impl* impl;
    std::shared_ptr<Conn> conn;
    ~Unregister() {
      conn->stream = nullptr;
      impl->conns.remove(conn);
    }
  } unregister{this, conn};

  boost::system::error_code ec;
  std::string ip;
  {
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) ip = ep.address().to_string();
  }
  // Reads and writes are tried at once before any wait: the socket never blocks.
  stream.socket().non_blocking(true, ec);
  beast::flat_buffer buffer;
  std::string headText;  // the head of each answer, its memory reused
  bool waited = false;   // a worker waited for the first byte of the next request

  for (;;) {
    if (waited) {
      // The first byte, and what else has arrived with it.
      waited = false;
      ec = conn->waitError;
      if (ec) break;
      buffer.commit(asio::buffer_copy(buffer.prepare(kReadSize),
                                      asio::buffer(&conn->firstByte, conn->firstRead)));
      size_t n = stream.socket().read_some(buffer.prepare(kReadSize), ec);
      buffer.commit(n);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      if (ec) break;
    } else if (buffer.size() == 0) {
      // The first byte of the next request, unless it is buffered already.
      setPhase(*conn, Phase::kIdle);
      if (stopping) break;
      conn->limit(Clock::now() + limits.idle);
      // A request already waiting is read at once; otherwise the connection waits
      // for one without holding a read buffer, so that idle connections are cheap.
      size_t n = stream.socket().read_some(buffer.prepare(kReadSize), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        buffer.shrink_to_fit();
        co_await stream.socket().async_wait(tcp::socket::wait_read,
                                            asio::redirect_error(use_awaitable, ec));
        if (!ec) n = stream.socket().read_some(buffer.prepare(kReadSize), ec);
      }
      buffer.commit(n);
      if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
      if (ec) break;  // idle too long, closed to make room or for a stop, or the peer left
    }

    switch (co_await serveOne(conn, stream, buffer, headText, ip)) {
      case Next::kNext: continue;
      case Next::kWaited: waited = true; continue;
      case Next::kClose: break;
      case Next::kDone: co_return;  // the connection was closed or handed over
    }
    break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

// After a large request the allocator holds freed memory; it is given back a
// moment later, once for all the large requests that ended meanwhile.
void Server::Impl::releaseMemorySoon() {
  if (trimPending.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::seconds(1));
  timer->async_wait([this, timer](boost::system::error_code ec) {
    if (ec) return;
    asio::post(pool, [this] {
      trimPending = false;
      base::releaseFreeMemory();
    });
  });
}

// --- stopping -----------------------------------------------------------------------------

// On the control strand.
void Server::Impl::beginStop() {
  if (stopping.exchange(true)) return;
  boost::system::error_code ec;
  acceptor.close(ec);
  liveSockets.goAwayAll();
  // Connections that wait for a request end now; those in the middle of one end
  // after its answer (stopping makes it the last).
  for (auto& c : conns.snapshot()) {
    asio::post(c->executor, [c] {
      if (c->phase == Phase::kIdle) cancelWait(*c);
    });
  }
  awaitDrained(Clock::now() + limits.stopGrace);
}

// Polls until every connection has ended. When the grace is over, the connections
// left are closed (sockets whose peers never answered their close frame included)
// and given a moment to end; then the network threads stop, abandoning whatever
// still has not ended.
void Server::Impl::awaitDrained(Clock::time_point until, bool cut) {
  const bool late = Clock::now() >= until;
  if (conns.size() == 0 || (late && cut)) {
    for (auto& loop : loops) loop->stop();
    return;
  }
  if (late) {
    cutShort = true;
    liveSockets.dropAll();  // peers that never answered the going-away close
    for (auto& c : conns.snapshot()) {
      asio::post(c->executor, [c] { c->closeSocket(); });
    }
    cut = true;
    until = Clock::now() + std::chrono::seconds(1);
  }
  auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(20));
  timer->async_wait(asio::bind_executor(
      control, [this, timer, until, cut](boost::system::error_code) { awaitDrained(until, cut); }));
}

void Server::Impl::watchSignals() {
  signals->async_wait([this](boost::system::error_code ec, int signo) {
    if (ec) return;
    if (stopping) std::_Exit(128 + signo);  // the second signal: at once
    logging::line("Shutting down: finishing the requests in flight");
    asio::dispatch(control, [this] { beginStop(); });
    watchSignals();
  });
}

// --- the server ---------------------------------------------------------------------------

Server::Server(const App& app, size_t ioThreads, size_t workers, size_t hashers,
               ServerLimits limits)
    : impl_(std::make_unique<Impl>(app, ioThreads, workers, hashers, limits)) {}

Server::~Server() = default;

namespace {

std::optional<uint16_t> portNumber(const std::string& port) {
  unsigned value = 0;
  auto [ptr, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || err != std::errc() || ptr != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string portProblem(const std::string& port) {
  if (portNumber(port)) return "";
  return "listen tcp4: address :" + port + ": invalid port";
}

std::string Server::listen(const std::string& port) {
  const std::optional<uint16_t> value = portNumber(port);
  if (!value) return portProblem(port);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::any(), *value);
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return "listen tcp4 :" + port + ": socket: " + ec.message();
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    return "listen tcp4 :" + port + ": bind: " + base::lowerFirst(ec.message());
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp4 :" + port + ": listen: " + ec.message();
  return "";
}

uint16_t Server::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::stop() {
  asio::post(impl_->control, [impl = impl_.get()] { impl->beginStop(); });
}

void Server::stopOnSignals() {
  impl_->signals = std::make_unique<asio::signal_set>(impl_->io, SIGINT, SIGTERM);
  impl_->watchSignals();
}

size_t Server::connections() const {
  return impl_->conns.size();
}

size_t Server::bufferedBytes() const {
  return impl_->budget.held();
}

void Server::run() {
  Impl& s = *impl_;
  s.ceiling = s.limits.maxConnections;
  if (s.ceiling == 0) {
    struct rlimit rl {};
    size_t descriptors = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      descriptors = static_cast<size_t>(rl.rlim_cur);
    }
    s.ceiling = connectionCeiling(descriptors);
  }
  auto shortest = std::min(
      {s.limits.idle, s.limits.head, s.limits.bodyGrace, s.limits.bodyStall, s.limits.writeStall});
  s.sweepEvery =
      std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  asio::dispatch(s.control, [&s] { s.sweep(); });
  asio::co_spawn(s.control, s.acceptLoop(), asio::detached);
  std::vector<std::thread> threads;
  // Each loop runs until the stop, also while it has no connection.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> busy;
  for (auto& loop : s.loops) busy.push_back(asio::make_work_guard(*loop));
  for (size_t i = 1; i < s.loops.size(); ++i) {
    threads.emplace_back([loop = s.loops[i].get()] { loop->run(); });
  }
  s.io.run();
  for (auto& t : threads) t.join();
  // The handlers still running finish (their store calls end at their deadlines);
  // what they hand back to the stopped network threads is dropped with them. When
  // the grace ran out, handlers still queued are dropped too.
  if (s.cutShort) {
    s.pool.stop();
    s.hashing.stop();
  }
  s.pool.join();
  s.hashing.join();
  // A socket session the stop left behind still ends here, on this thread, so that
  // what it holds in rooms is let go of before the loops are destroyed.
  s.liveSockets.abandonAll();
  s.signals.reset();
}

}  // namespace web
