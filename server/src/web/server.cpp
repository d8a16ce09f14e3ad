// clang-format off
#include <utility>  // before Asio: its awaitable.hpp needs it with gcc 12
// clang-format on

#include "web/server.h"

#include <sys/resource.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "log/log.h"
#include "web/access_log.h"
#include "web/app.h"
#include "web/ctx.h"
#include "web/router.h"
#include "web/socket_session.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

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

// The most one sendfile call moves; the socket's send buffer usually takes less.
constexpr size_t kFileChunk = 1 << 20;

// Sends a file body after its header, from the file to the socket in the kernel,
// waiting for the socket to drain whenever its send buffer is full. A file that
// ends early (cut short since it was opened) or cannot be read leaves the answer
// short of its Content-Length: ec is set and the connection must end.
awaitable<void> sendFileBody(tcp::socket& socket, const FileBody& file,
                             boost::system::error_code& ec) {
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
      co_await socket.async_wait(tcp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
    } else if (errno != EINTR) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      co_return;
    }
  }
}

}  // namespace

struct Server::Impl {
  const App& app;
  asio::io_context io;
  asio::thread_pool pool;
  size_t ioThreads;
  tcp::acceptor acceptor{io};
  AccessLog accessLog;

  Impl(const App& a, size_t threads, size_t workers)
      : app(a), io(static_cast<int>(threads)), pool(workers), ioThreads(threads) {}

  awaitable<void> acceptLoop();
  awaitable<void> session(tcp::socket socket);
  awaitable<void> runPipeline(Ctx& ctx);
  awaitable<void> refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer, unsigned status,
                         std::string_view text, unsigned version);
};

awaitable<void> Server::Impl::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    // Each connection lives on a strand of its own: a socket session reads and
    // writes on one connection from several threads' work.
    tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(io),
                                                        asio::redirect_error(use_awaitable, ec));
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: wait a little
      // and go on accepting.
      asio::steady_timer t(io, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, session(std::move(socket)), asio::detached);
  }
}

// Answers a request that cannot be read further (too large, malformed), then closes
// gracefully: the client may still be sending its body, so the input is drained for
// a short while to let it read the answer instead of a connection reset.
awaitable<void> Server::Impl::refuse(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                     unsigned status, std::string_view text, unsigned version) {
  boost::system::error_code ec;
  auto res = plainAnswer(status, text, version ? version : 11);
  co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  buffer.consume(buffer.size());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  size_t drained = 0;
  std::vector<char> sink(64 * 1024);
  while (std::chrono::steady_clock::now() < until && drained < 64u * 1024 * 1024) {
    stream.expires_at(until);
    size_t n = co_await stream.async_read_some(asio::buffer(sink),
                                               asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    drained += n;
  }
  stream.expires_never();
  stream.socket().close(ec);
}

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
          pool,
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

awaitable<void> Server::Impl::session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  boost::system::error_code ec;
  std::string ip;
  {
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) ip = ep.address().to_string();
  }
  beast::flat_buffer buffer;

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);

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
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      break;
    }
    if (ec) {
      co_await refuse(stream, buffer, 400, "Bad Request", 11);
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
        co_await http::async_write(stream, cont, asio::redirect_error(use_awaitable, ec));
        if (ec) break;
      }
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::body_limit) {
        co_await refuse(stream, buffer, 413, "Request Entity Too Large", parser.get().version());
        co_return;
      }
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        break;
      }
      if (ec) {
        co_await refuse(stream, buffer, 400, "Bad Request", parser.get().version());
        co_return;
      }
    }

    auto start = std::chrono::steady_clock::now();
    http::request<http::string_body> breq = parser.release();
    const unsigned version = breq.version();
    const bool keepAlive = breq.keep_alive();

    Ctx ctx;
    ctx.req.method = std::string(breq.method_string());
    ctx.req.target = std::string(breq.target());
    {
      std::string_view t = ctx.req.target;
      size_t q = t.find('?');
      ctx.req.path = std::string(t.substr(0, q));
      if (q != std::string_view::npos) ctx.req.query = std::string(t.substr(q + 1));
    }
    ctx.req.headers.reserve(16);
    for (const auto& f : breq) {
      ctx.req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    ctx.req.body = std::move(breq.body());
    ctx.req.remoteIp = ip;

    co_await runPipeline(ctx);

    if (ctx.upgradeTo) {
      // The connection belongs to the socket session from here on. A client sends
      // nothing before the handshake's answer, so the read buffer has served.
      buffer = beast::flat_buffer();
      co_await acceptSocket(std::move(stream), std::move(breq), ctx, pool, accessLog, start);
      co_return;
    }

    accessLog.write(ctx, std::chrono::steady_clock::now() - start);

    const bool head = ctx.req.method == "HEAD";
    Response& r = ctx.res;
    const bool bodyless = isBodylessStatus(r.status);
    auto fillHeaders = [&](auto& res) {
      res.set(http::field::date, httpDate());
      if (!r.contentType.empty() && !bodyless) res.set(http::field::content_type, r.contentType);
      for (const auto& hd : r.headers) res.insert(hd.name, hd.value);
      res.keep_alive(keepAlive);
    };

    const uint64_t bodySize =
        r.file.open() ? static_cast<uint64_t>(r.file.length()) : r.body.size();
    if (head || bodyless) {
      http::response<http::empty_body> res{static_cast<http::status>(r.status), version};
      fillHeaders(res);
      if (!bodyless) res.content_length(bodySize);
      co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    } else if (r.file.open()) {
      // The header through Beast, then the bytes straight from the file.
      http::response<http::empty_body> res{static_cast<http::status>(r.status), version};
      fillHeaders(res);
      res.content_length(bodySize);
      http::response_serializer<http::empty_body> sr{res};
      co_await http::async_write_header(stream, sr, asio::redirect_error(use_awaitable, ec));
      if (!ec) co_await sendFileBody(stream.socket(), r.file, ec);
    } else {
      http::response<http::string_body> res{static_cast<http::status>(r.status), version};
      fillHeaders(res);
      res.body() = std::move(r.body);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    }
    if (ec || !keepAlive) break;
    // A large body grew the buffer; an idle connection should not keep that memory.
    if (buffer.size() == 0 && buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

Server::Server(const App& app, size_t ioThreads, size_t workers)
    : impl_(std::make_unique<Impl>(app, ioThreads, workers)) {}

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
  impl_->io.stop();
}

void Server::run() {
  asio::co_spawn(impl_->io, impl_->acceptLoop(), asio::detached);
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->ioThreads; ++i) threads.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  for (auto& t : threads) t.join();
}

}  // namespace web
