// clang-format off
#include <utility>  // before Asio: its awaitable.hpp needs it with gcc 12
// clang-format on

#include "web/socket_session.h"

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <string>

#include "base/ascii.h"
#include "log/log.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;

namespace {

using WsStream = websocket::stream<beast::tcp_stream>;

// One connection: the stream, its outbound queue and the write chain, all used on
// the connection's strand only (the public calls post to it).
class Connection final : public Socket, public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(beast::tcp_stream&& stream)
      : ws_(std::move(stream)), stallTimer_(ws_.get_executor()) {}

  WsStream& ws() { return ws_; }

  void send(std::string text) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), t = std::move(text)]() mutable {
      self->enqueue(std::move(t));
    });
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (!self->writing_) self->drop();
    });
  }

  // Starts the closing handshake with 1001 (going away) for an orderly stop; frames
  // not yet being written and later sends are dropped, and the read loop ends when
  // the peer answers.
  void goAway() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->ended_ || self->closing_ || self->goingAway_) return;
      self->goingAway_ = true;
      self->queue_.erase(self->queue_.begin() + (self->writing_ ? 1 : 0), self->queue_.end());
      self->ws_.async_close(websocket::close_code::going_away,
                            [self](boost::system::error_code) {});
    });
  }

  // Closes the network connection at once (no close handshake); pending and later
  // sends are dropped. On the strand.
  void drop() {
    if (ended_) return;
    ended_ = true;
    queue_.clear();
    queuedBytes_ = 0;
    stallTimer_.cancel();
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

 private:
  void enqueue(std::string text) {
    if (ended_ || closing_ || goingAway_) return;
    if (queue_.size() >= kSocketQueueFrames || queuedBytes_ + text.size() > kSocketQueueBytes) {
      drop();  // the peer does not read: it is dropped rather than held in memory
      return;
    }
    queuedBytes_ += text.size();
    queue_.push_back(std::move(text));
    if (!writing_) writeNext();
  }

  void writeNext() {
    if (ended_) return;
    if (queue_.empty()) {
      writing_ = false;
      if (closing_) drop();
      return;
    }
    writing_ = true;
    ws_.text(true);
    stallTimer_.expires_after(kSocketWriteStall);
    stallTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->drop();
    });
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = shared_from_this()](boost::system::error_code ec, size_t) {
                      self->stallTimer_.cancel();
                      if (ec || self->ended_) {
                        self->drop();
                        return;
                      }
                      self->queuedBytes_ -= self->queue_.front().size();
                      self->queue_.pop_front();
                      self->writeNext();
                    });
  }

  WsStream ws_;
  asio::steady_timer stallTimer_;
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool ended_ = false;
  bool goingAway_ = false;
};

http::response<http::string_body> upgradeRequired(unsigned version) {
  http::response<http::string_body> res{http::status::upgrade_required, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "Upgrade Required";
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

// The handshake checks of RFC 6455 section 4.2.1 that the stream would otherwise
// answer with its own error page.
bool validHandshake(const http::request<http::string_body>& req) {
  if (!websocket::is_upgrade(req)) return false;
  auto key = req[http::field::sec_websocket_key];
  // The key is the base64 text of 16 bytes: 24 characters.
  if (key.size() != 24) return false;
  return req[http::field::sec_websocket_version] == "13";
}

const char* closeName(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    default: return nullptr;
  }
}

SocketEnd describeEnd(const boost::system::error_code& ec, const websocket::close_reason& reason) {
  SocketEnd end;
  if (ec == websocket::error::closed) {
    end.closeCode =
        reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
    end.error =
        closeText(end.closeCode, std::string_view(reason.reason.data(), reason.reason.size()));
  } else if (ec == asio::error::eof || ec == http::error::end_of_stream ||
             ec == asio::error::connection_reset || ec == beast::error::timeout) {
    // The peer went away without a close frame.
    end.closeCode = 1006;
    end.error = closeText(1006, ec == beast::error::timeout ? "i/o timeout" : "unexpected EOF");
  } else {
    end.error = ec.message();
  }
  return end;
}

// Runs fn on the worker pool and waits for it; a handler's exception is logged and
// ends the connection instead of the process.
template <class F>
awaitable<bool> onPool(asio::thread_pool& pool, F&& fn) {
  bool ok = true;
  co_await asio::co_spawn(
      pool,
      [&]() -> awaitable<void> {
        try {
          fn();
        } catch (const std::exception& e) {
          logging::printf("socket handler failed: {}", e.what());
          ok = false;
        } catch (...) {
          logging::line("socket handler failed");
          ok = false;
        }
        co_return;
      },
      use_awaitable);
  co_return ok;
}

}  // namespace

std::string closeText(int code, std::string_view reason) {
  std::string out = "websocket: close " + std::to_string(code);
  if (const char* name = closeName(code)) out.append(" (").append(name).append(")");
  if (!reason.empty()) out.append(": ").append(reason);
  return out;
}

awaitable<void> acceptSocket(beast::tcp_stream stream, http::request<http::string_body> request,
                             Ctx& ctx, asio::thread_pool& pool, const AccessLog& accessLog,
                             std::chrono::steady_clock::time_point start, LiveSockets& live) {
  boost::system::error_code ec;
  if (!validHandshake(request)) {
    ctx.fail(426, "Upgrade Required");
    accessLog.write(ctx, std::chrono::steady_clock::now() - start);
    auto res = upgradeRequired(request.version());
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
    co_return;
  }

  stream.expires_never();  // the socket has its own time limits from here on
  auto conn = std::make_shared<Connection>(std::move(stream));
  WsStream& ws = conn->ws();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kSocketMessageLimit);
  co_await ws.async_accept(request, asio::redirect_error(use_awaitable, ec));
  ctx.res.status = 101;
  accessLog.write(ctx, std::chrono::steady_clock::now() - start);
  if (ec) {
    conn->drop();
    co_return;
  }
  const auto registered = live.add([weak = std::weak_ptr(conn)] {
    if (auto c = weak.lock()) c->goAway();
  });

  const SocketHandler handler = ctx.upgradeTo;
  std::shared_ptr<SocketSession> session;
  if (!co_await onPool(pool, [&] { session = handler(ctx, conn); }) || !session) {
    conn->close();  // after the refusal frame, if the handler queued one
    co_return;
  }

  beast::flat_buffer buffer;
  SocketEnd end;
  for (;;) {
    co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      end = describeEnd(ec, ws.reason());
      break;
    }
    std::string message = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
    if (!co_await onPool(pool, [&] { session->onMessage(std::move(message)); })) {
      end.error = "socket handler failed";
      break;
    }
  }
  co_await onPool(pool, [&] { session->onEnd(end); });
  conn->drop();
}

}  // namespace web
