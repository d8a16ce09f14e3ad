// clang-format off
#include <utility>  // before Asio: its awaitable.hpp needs it with gcc 12
// clang-format on

#include "web/server.h"

#include <sys/resource.h>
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
#include <cctype>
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

#include "base/memory.h"
#include "log/log.h"
#include "web/access_log.h"
#include "web/app.h"
#include "web/ctx.h"
#include "web/framing.h"
#include "web/live_sockets.h"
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
// A request whose body or answer is at least this large leaves memory worth
// giving back once it is over.
constexpr size_t kLargeMessage = 256 * 1024;
// The nice value of the password-hashing threads. Measured with a flood of 200
// connections of logins: at 0 the store-bound routes slow down several times
// over; at 5 they keep their latency at rest.
constexpr int kHashingNice = 5;

// The Date header text, recomputed once per second.
std::string httpDate() {
  thread_local time_t cachedSecond = -1;
  thread_local char text[40];
  time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return text;
}

// A plain-text answer written by the server itself before any routing.
http::response<http::string_body> plainAnswer(unsigned status, std::string_view text,
                                              unsigned version) {
  http::response<http::string_body> res{static_cast<http::status>(status), version};
  res.set(http::field::date, httpDate());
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
enum class Phase {
  kBusy,  // a request is read, handled or answered; or a socket session
  kIdle,  // waiting for the first byte of a request
  kHead,  // reading the rest of a request's head
};

// One open connection. The stream and phase belong to the connection's strand;
// the list positions to the registry's lock.
struct Conn {
  explicit Conn(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  beast::tcp_stream* stream = nullptr;  // nullptr once handed to a socket session
  Phase phase = Phase::kBusy;
  uint64_t waitSeq = 0;  // counts the phase changes into kIdle or kHead

  std::list<std::shared_ptr<Conn>>::iterator allPos;
  std::list<std::pair<std::shared_ptr<Conn>, uint64_t>>::iterator waitPos;
  bool waitListed = false;
};

// Every open connection, and those that wait (for a request or the rest of its
// head), oldest wait first.
class Registry {
 public:
  std::shared_ptr<Conn> add(asio::any_io_executor ex) {
    auto c = std::make_shared<Conn>(std::move(ex));
    std::lock_guard lock(mu_);
    all_.push_front(c);
    c->allPos = all_.begin();
    return c;
  }

  void remove(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu_);
    unlistLocked(*c);
    all_.erase(c->allPos);
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return all_.size();
  }

  // Lists c as the newest waiting connection (or takes it off the list).
  void setWaiting(const std::shared_ptr<Conn>& c, bool waiting, uint64_t seq) {
    std::lock_guard lock(mu_);
    unlistLocked(*c);
    if (!waiting) return;
    waiting_.emplace_back(c, seq);
    c->waitPos = std::prev(waiting_.end());
    c->waitListed = true;
  }

  // Takes the connection that has waited longest off the list.
  std::optional<std::pair<std::shared_ptr<Conn>, uint64_t>> takeOldestWaiting() {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) return std::nullopt;
    auto oldest = std::move(waiting_.front());
    waiting_.pop_front();
    oldest.first->waitListed = false;
    return oldest;
  }

  std::vector<std::shared_ptr<Conn>> snapshot() const {
    std::lock_guard lock(mu_);
    return {all_.begin(), all_.end()};
  }

 private:
  void unlistLocked(Conn& c) {
    if (!c.waitListed) return;
    waiting_.erase(c.waitPos);
    c.waitListed = false;
  }

  mutable std::mutex mu_;
  std::list<std::shared_ptr<Conn>> all_;
  std::list<std::pair<std::shared_ptr<Conn>, uint64_t>> waiting_;
};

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
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> control{io.get_executor()};
  asio::thread_pool pool;
  asio::thread_pool hashing;
  size_t ioThreads;
  tcp::acceptor acceptor{io};
  AccessLog accessLog;
  std::atomic<bool> stopping{false};
  std::atomic<bool> trimPending{false};
  std::atomic<bool> cutShort{false};  // the stop's grace ran out
  std::unique_ptr<asio::signal_set> signals;

  Impl(const App& a, size_t threads, size_t workers, size_t hashers, ServerLimits l)
      : app(a),
        limits(l),
        io(static_cast<int>(threads)),
        pool(workers),
        hashing(std::max<size_t>(1, hashers)),
        ioThreads(threads) {
    lowerPriority(hashing, std::max<size_t>(1, hashers));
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
  void setPhase(const std::shared_ptr<Conn>& conn, Phase phase);
  awaitable<void> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                           http::request_parser<http::string_body>& parser,
                           boost::system::error_code& ec);
  template <class Message>
  awaitable<void> write(beast::tcp_stream& stream, Message& message, boost::system::error_code& ec);
  awaitable<void> runPipeline(Ctx& ctx);
  awaitable<void> refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer, unsigned status,
                         std::string_view text, unsigned version);
  void releaseMemorySoon();
  void beginStop();
  void awaitDrained(Clock::time_point until, bool cut = false);
  void watchSignals();
};

// --- accepting ---------------------------------------------------------------------

awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    // Each connection lives on a strand of its own: a socket session reads and
    // writes on one connection from several threads' work.
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(io),
                                                        asio::redirect_error(use_awaitable, ec));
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
    asio::co_spawn(executor, session(std::move(conn), std::move(socket)), asio::detached);
  }
}

// Closes the connection that has waited longest for a request or its head, unless
// it has moved on by the time its strand gets to it. False when none waits.
bool Server::Impl::closeOldestWaiting() {
  auto oldest = conns.takeOldestWaiting();
  if (!oldest) return false;
  asio::post(oldest->first->executor, [c = oldest->first, seq = oldest->second] {
    if (c->stream != nullptr && c->phase != Phase::kBusy && c->waitSeq == seq) c->stream->cancel();
  });
  return true;
}

void Server::Impl::setPhase(const std::shared_ptr<Conn>& conn, Phase phase) {
  conn->phase = phase;
  const bool waiting = phase != Phase::kBusy;
  if (waiting) ++conn->waitSeq;
  conns.setWaiting(conn, waiting, conn->waitSeq);
}

// --- reading and writing with time limits ----------------------------------------------

// Reads the body: it must keep moving, no pause longer than bodyStall and, once
// bodyGrace has passed, bodyMinRate bytes a second on average.
awaitable<void> Server::Impl::readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                       http::request_parser<http::string_body>& parser,
                                       boost::system::error_code& ec) {
  const auto start = Clock::now();
  auto lastProgress = start;
  size_t received = parser.get().body().size();
  const size_t rate = std::max<size_t>(1, limits.bodyMinRate);
  while (!parser.is_done()) {
    const auto rateDeadline =
        start + limits.bodyGrace + std::chrono::milliseconds(received * 1000 / rate);
    stream.expires_at(std::min(lastProgress + limits.bodyStall, rateDeadline));
    co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    if (size_t now = parser.get().body().size(); now > received) {
      received = now;
      lastProgress = Clock::now();
    }
  }
  stream.expires_never();
}

// Writes a message piece by piece; the connection ends when a piece makes no
// progress for writeStall.
template <class Message>
awaitable<void> Server::Impl::write(beast::tcp_stream& stream, Message& message,
                                    boost::system::error_code& ec) {
  http::serializer<Message::is_request::value, typename Message::body_type,
                   typename Message::fields_type>
      sr{message};
  do {
    stream.expires_after(limits.writeStall);
    co_await http::async_write_some(stream, sr, asio::redirect_error(use_awaitable, ec));
  } while (!ec && !sr.is_done());
  stream.expires_never();
}

// Answers a request that cannot be read further (too large, malformed), then closes
// gracefully: the client may still be sending its body, so the input is drained for
// a short while to let it read the answer instead of a connection reset.
awaitable<void> Server::Impl::refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     unsigned status, std::string_view text, unsigned version) {
  boost::system::error_code ec;
  auto res = plainAnswer(status, text, version ? version : 11);
  co_await write(stream, res, ec);
  if (ec) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  buffer.consume(buffer.size());
  auto until = Clock::now() + std::chrono::seconds(2);
  size_t drained = 0;
  std::vector<char> sink(64 * 1024);
  while (Clock::now() < until && drained < 64u * 1024 * 1024) {
    stream.expires_at(until);
    size_t n = co_await stream.async_read_some(asio::buffer(sink),
                                               asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
  stream.expires_never();
  stream.socket().close(ec);
}

// --- the pipeline --------------------------------------------------------------------

awaitable<void> Server::Impl::runPipeline(Ctx& ctx) {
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
  Params params;
  while (const Route* r = app.router().next(ctx.method(), ctx.path(), &from, &params)) {
    ctx.params = std::move(params);
    params.clear();
    if (r->socket) {
      // The handshake and the connection's life follow in the session.
      if (!isWebSocketUpgrade(ctx)) continue;
      ctx.upgradeTo = r->socket;
      co_return;
    }
    if (r->blocking) {
      co_await asio::co_spawn(
          r->hashing ? hashing : pool,
          [&]() -> awaitable<void> {
            runChain(*r);
            co_return;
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
  beast::flat_buffer buffer;

  for (;;) {
    // The first byte of the next request, unless it is buffered already.
    if (buffer.size() == 0) {
      setPhase(conn, Phase::kIdle);
      if (stopping) break;
      stream.expires_after(limits.idle);
      size_t n = co_await stream.async_read_some(buffer.prepare(kReadSize),
                                                 asio::redirect_error(use_awaitable, ec));
      buffer.commit(n);
      if (ec) break;  // idle too long, closed to make room or for a stop, or the peer left
    }

    // The rest of the head, within its limit of the first byte: read until the
    // buffer holds the whole head, more than the limit, or a line the parser will
    // refuse anyway.
    setPhase(conn, Phase::kHead);
    stream.expires_after(limits.head);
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
      if (ec) break;
    }
    if (ec) break;
    setPhase(conn, Phase::kBusy);
    if (scan.folded) {
      co_await refuse(stream, buffer, 400, "Bad Request", 11);
      co_return;
    }

    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // Parses the buffered head (it reads more only after a line the parser refuses).
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(use_awaitable, ec));
    if (ec == http::error::header_limit) {
      co_await refuse(stream, buffer, 431, "Request Header Fields Too Large", 11);
      co_return;
    }
    if (ec == http::error::body_limit) {
      co_await refuse(stream, buffer, 413, "Request Entity Too Large", parser.get().version());
      co_return;
    }
    if (peerLeft(ec)) break;
    if (ec) {
      co_await refuse(stream, buffer, 400, "Bad Request", 11);
      co_return;
    }
    stream.expires_never();  // the body and the answer have limits of their own

    std::vector<Header> headers;
    headers.reserve(16);
    for (const auto& f : parser.get()) {
      headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    const Framing framing = checkFraming(parser.get().version(), headers);
    if (framing == Framing::kFaulty) {
      co_await refuse(stream, buffer, 400, "Bad Request", parser.get().version());
      co_return;
    }

    if (auto len = parser.content_length(); len && *len > kBodyLimit) {
      co_await refuse(stream, buffer, 413, "Request Entity Too Large", parser.get().version());
      co_return;
    }

    if (!parser.is_done()) {
      auto& h = parser.get();
      auto expect = h[http::field::expect];
      if (h.version() >= 11 && equalsIgnoreCase(expect, "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, h.version()};
        co_await write(stream, cont, ec);
        if (ec) break;
      }
      co_await readBody(stream, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        co_await refuse(stream, buffer, 413, "Request Entity Too Large", parser.get().version());
        co_return;
      }
      if (peerLeft(ec)) break;
      if (ec) {
        co_await refuse(stream, buffer, 400, "Bad Request", parser.get().version());
        co_return;
      }
    }

    auto start = Clock::now();
    http::request<http::string_body> breq = parser.release();
    const unsigned version = breq.version();

    Ctx ctx;
    ctx.req.method = std::string(breq.method_string());
    ctx.req.target = std::string(breq.target());
    {
      std::string_view t = ctx.req.target;
      size_t q = t.find('?');
      ctx.req.path = std::string(t.substr(0, q));
      if (q != std::string_view::npos) ctx.req.query = std::string(t.substr(q + 1));
    }
    ctx.req.headers = std::move(headers);
    ctx.req.body = std::move(breq.body());
    ctx.req.remoteIp = ip;
    bool large = ctx.req.body.size() >= kLargeMessage;

    co_await runPipeline(ctx);

    if (ctx.upgradeTo) {
      // The connection belongs to the socket session from here on.
      conn->stream = nullptr;
      co_await acceptSocket(std::move(stream), std::move(breq), ctx, pool, accessLog, start,
                            liveSockets);
      co_return;
    }

    accessLog.write(ctx, Clock::now() - start);

    const bool keepAlive = breq.keep_alive() && framing == Framing::kSound && !stopping;
    const bool head = ctx.req.method == "HEAD";
    Response& r = ctx.res;
    const bool bodyless = isBodylessStatus(r.status);
    large = large || r.body.size() >= kLargeMessage;
    auto fillHeaders = [&](auto& res) {
      res.set(http::field::date, httpDate());
      if (!r.contentType.empty() && !bodyless) res.set(http::field::content_type, r.contentType);
      for (const auto& hd : r.headers) res.insert(hd.name, hd.value);
      res.keep_alive(keepAlive);
    };

    if (head || bodyless) {
      http::response<http::empty_body> res{static_cast<http::status>(r.status), version};
      fillHeaders(res);
      if (!bodyless) res.content_length(r.body.size());
      co_await write(stream, res, ec);
    } else {
      http::response<http::string_body> res{static_cast<http::status>(r.status), version};
      fillHeaders(res);
      res.body() = std::move(r.body);
      res.prepare_payload();
      co_await write(stream, res, ec);
    }
    if (large) {
      ctx = Ctx{};
      breq = {};
      releaseMemorySoon();
    }
    if (ec || !keepAlive) break;
    // A large body grew the buffer; an idle connection should not keep that memory.
    if (buffer.size() == 0 && buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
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
      if (c->stream != nullptr && c->phase == Phase::kIdle) c->stream->cancel();
    });
  }
  awaitDrained(Clock::now() + limits.stopGrace);
}

// Polls until every connection has ended. When the grace is over, the connections
// left are closed and given a moment to end; then the network threads stop,
// abandoning whatever still has not ended (a socket whose peer never answers).
void Server::Impl::awaitDrained(Clock::time_point until, bool cut) {
  const bool late = Clock::now() >= until;
  if (conns.size() == 0 || (late && cut)) {
    io.stop();
    return;
  }
  if (late) {
    cutShort = true;
    for (auto& c : conns.snapshot()) {
      asio::post(c->executor, [c] {
        boost::system::error_code ec;
        if (c->stream != nullptr) c->stream->socket().close(ec);
      });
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

std::string Server::listen(const std::string& port) {
  unsigned value = 0;
  auto [ptr, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || err != std::errc() || ptr != port.data() + port.size() || value > 65535) {
    return "listen tcp4: address :" + port + ": invalid port";
  }
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::any(), static_cast<uint16_t>(value));
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return "listen tcp4 :" + port + ": socket: " + ec.message();
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    std::string m = ec.message();
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return "listen tcp4 :" + port + ": bind: " + m;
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
  asio::co_spawn(s.control, s.acceptLoop(), asio::detached);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < s.ioThreads; ++i) threads.emplace_back([&s] { s.io.run(); });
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
  s.signals.reset();
}

}  // namespace web
