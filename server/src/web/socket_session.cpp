// clang-format off
#include <utility>  // before Asio: its awaitable.hpp needs it with gcc 12
// clang-format on

#include "web/socket_session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <deque>
#include <exception>
#include <memory>
#include <string>

#include "base/ascii.h"
#include "log/log.h"
#include "web/audience.h"
#include "web/outbox.h"

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;

namespace {

using tcp = asio::ip::tcp;

// The most of a message one read takes.
constexpr size_t kReadPiece = 64 * 1024;

class Connection;

// A call kept for later that may own move-only things (a stream's handler).
class Later {
 public:
  Later() = default;
  template <class F>
  explicit Later(F f) : call_(std::make_unique<Of<F>>(std::move(f))) {}
  explicit operator bool() const { return call_ != nullptr; }
  void operator()() {
    auto call = std::move(call_);
    call->run();
  }

 private:
  struct Call {
    virtual ~Call() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Of final : Call {
    explicit Of(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Call> call_;
};

// The layer under the WebSocket stream. Reads come straight from the socket; the
// stream's own writes (its handshake answer, pongs, pings and close frames) join the
// connection's outbound queue, so that they keep their place among the frames the
// connection writes itself and never interleave with them. Such a write counts as
// done once it is queued.
class Wire {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;

  Wire(tcp::socket socket, Connection* owner) : socket_(std::move(socket)), owner_(owner) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() { return socket_; }
  Connection& owner() { return *owner_; }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return socket_.async_read_some(buffers, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  BOOST_ASIO_INITFN_RESULT_TYPE(WriteHandler, void(boost::system::error_code, size_t))
  async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler);

 private:
  tcp::socket socket_;
  Connection* owner_;
};

using WsStream = websocket::stream<Wire>;

// One connection: the stream, its outbound queue and the writing of it, all used on
// the connection's network thread only (the public calls post to it). Frames are
// written at once when the socket takes them; what it does not take waits in the
// queue until the socket can take more. Frames queued before the handshake's answer
// is out wait until open().
class Connection final : public Socket, public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, SocketLoop& loop)
      : ws_(std::move(socket), this),
        loop_(loop),
        stallTimer_(ws_.get_executor()),
        closeTimer_(ws_.get_executor()) {}

  WsStream& ws() { return ws_; }
  tcp::socket& socket() { return ws_.next_layer().next_layer(); }
  SocketLoop* loop() const override { return &loop_; }

  using Socket::send;
  void send(Frame frame) override { send(std::move(frame), FrameKind::kEvent); }
  void send(Frame frame, FrameKind kind) override {
    if (!frame) return;
    asio::post(ws_.get_executor(), [self = shared_from_this(), f = std::move(frame),
                                    kind]() mutable { self->deliver(f, kind); });
  }

  // Writes the frame, or queues it behind what waits; a list frame first takes out
  // the list that still waits (FrameKind). On the network thread.
  void deliver(const Frame& frame, FrameKind kind = FrameKind::kEvent) {
    if (ended_ || closing_ || handshaking_) return;
    if (kind == FrameKind::kList) dropWaitingList();
    if (out_.frames() + held_.size() >= kSocketQueueFrames ||
        out_.bytes() + heldBytes_ + frame->size() > kSocketQueueBytes) {
      // The peer does not read: it is dropped rather than held in memory.
      drop("websocket: dropped: the peer does not read its frames");
      return;
    }
    if (!open_) {
      heldBytes_ += frame->size();
      held_.push_back({frame, kind});
      return;
    }
    if (!out_.empty() || waiting_) {
      out_.pushFrame(frame, kind);
      return;
    }
    // Nothing waits: straight to the socket, and only what it does not take is
    // queued.
    std::array<char, 10> head;
    const size_t headLength = textFrameHeader(frame->size(), head);
    std::array<iovec, 2> pieces{iovec{head.data(), headLength},
                                iovec{const_cast<char*>(frame->data()), frame->size()}};
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = 2;
    ssize_t n;
    do {
      n = ::sendmsg(socket().native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      drop();
      return;
    }
    const size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
    if (sent == headLength + frame->size()) return;
    out_.pushFrame(frame, sent, kind);
    waitWritable();
  }

  // The stream's own bytes (see Wire). On the network thread; false once ended.
  bool streamWrite(std::string bytes) {
    if (ended_) return false;
    out_.pushBytes(std::move(bytes));
    if (!waiting_) flush();
    return true;
  }

  // Runs next once everything queued is written (at once when nothing is). On the
  // network thread.
  void afterWritten(Later next) {
    if (ended_ || (out_.empty() && !waiting_)) {
      next();
      return;
    }
    whenWritten_ = std::move(next);
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->ended_ || self->closing_) return;
      self->closing_ = true;
      if (self->open_ && self->out_.empty() && !self->waiting_) self->finishClose();
    });
  }

  // The handshake's answer is written: the queued frames follow it, and a close()
  // asked for meanwhile is carried out once they are out. On the network thread.
  void open() {
    open_ = true;
    if (pendingClose_ != 0) {
      startClosing(std::exchange(pendingClose_, 0));
      return;
    }
    for (auto& [f, kind] : held_) out_.pushFrame(std::move(f), kind);
    held_ = {};
    heldBytes_ = 0;
    if (!waiting_) flush();
  }

  // From here on the read loop owns the input side. On the network thread.
  void startReading() { reading_ = true; }

  // Starts the closing handshake with the code; frames not yet being written and
  // later sends are dropped, and the read loop ends when the peer answers. A peer
  // that does not answer within kSocketCloseGrace is dropped.
  void closeWithCode(int code) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code] {
      // Before the handshake's answer, the close waits for it.
      if (!self->open_) {
        if (self->pendingClose_ == 0) self->pendingClose_ = code;
        return;
      }
      self->startClosing(code);
    });
  }

  // Whether the server started a closing handshake. On the network thread.
  bool handshaking() const { return handshaking_; }

  // Waits until the closing handshake the server started is over (the peer's
  // close frame read, the connection failed or dropped), and gives its outcome:
  // success when the peer answered. On the network thread.
  awaitable<boost::system::error_code> handshakeDone() {
    if (!handshakeOver_) {
      boost::system::error_code ignored;
      co_await handshakeWaiter_.async_wait(asio::redirect_error(use_awaitable, ignored));
    }
    co_return handshakeResult_;
  }

  // The closing handshake of an orderly stop: 1001 (going away).
  void goAway() { closeWithCode(websocket::close_code::going_away); }

  // drop() from any thread.
  void dropSoon() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->drop(); });
  }

  // Closes the network connection at once (no close handshake); pending and later
  // sends are dropped, a pending read ends. A peer dropped for not reading (a
  // reason is given) gets a reset: what the system still holds for it is thrown
  // away instead of trickling out to a reader that is not there. On the network
  // thread.
  void drop(std::string_view reason = {}) {
    if (ended_) return;
    ended_ = true;
    out_.clear();
    held_ = {};
    heldBytes_ = 0;
    stallTimer_.cancel();
    closeTimer_.cancel();
    handshakeOver(asio::error::operation_aborted);
    boost::system::error_code ec;
    if (!reason.empty()) {
      dropReason_ = std::string(reason);
      socket().set_option(asio::socket_base::linger(true, 0), ec);
    } else {
      socket().shutdown(tcp::socket::shutdown_both, ec);
    }
    socket().close(ec);
    if (whenWritten_) std::exchange(whenWritten_, Later())();
  }

  // Whether close() was called or the connection has ended. On the network thread.
  bool closing() const { return closing_ || ended_; }

  // Whether messages read now are handed on: not once the server has begun to end
  // the connection (a closing handshake included). On the network thread.
  bool accepting() const { return !closing_ && !ended_ && !handshaking_; }

  // Why the server dropped the connection, "" when it did not.
  const std::string& dropReason() const { return dropReason_; }

 private:
  // Takes out the list frame that waits not begun, held or queued.
  void dropWaitingList() {
    if (!open_) {
      for (auto at = held_.rbegin(); at != held_.rend(); ++at) {
        if (at->second != FrameKind::kList) continue;
        heldBytes_ -= at->first->size();
        held_.erase(std::next(at).base());
        return;
      }
      return;
    }
    out_.dropWaitingList();
  }

  // Writes what the queue holds as far as the socket takes it.
  void flush() {
    if (ended_) return;
    switch (out_.writeTo(socket().native_handle())) {
      case Outbox::Written::kAll: written(); return;
      case Outbox::Written::kFull: waitWritable(); return;
      case Outbox::Written::kFailed: drop(); return;
    }
  }

  // The socket took less than everything: write on when it can take more. A peer
  // that takes nothing for kSocketWriteStall is dropped.
  void waitWritable() {
    waiting_ = true;
    lastProgress_ = std::chrono::steady_clock::now();
    if (!stallArmed_) {
      stallArmed_ = true;
      watchStall(lastProgress_ + kSocketWriteStall);
    }
    socket().async_wait(tcp::socket::wait_write,
                        [self = shared_from_this()](boost::system::error_code ec) {
                          self->waiting_ = false;
                          if (self->ended_) return;
                          if (ec) {
                            self->drop();
                            return;
                          }
                          self->flush();
                        });
  }

  void watchStall(std::chrono::steady_clock::time_point at) {
    stallTimer_.expires_at(at);
    stallTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ended_) return;
      if (!self->waiting_) {
        self->stallArmed_ = false;
        return;
      }
      const auto due = self->lastProgress_ + kSocketWriteStall;
      if (std::chrono::steady_clock::now() >= due) {
        self->drop("websocket: dropped: a write made no progress");
      } else {
        self->watchStall(due);
      }
    });
  }

  // Everything queued is written.
  void written() {
    if (whenWritten_) std::exchange(whenWritten_, Later())();
    if (closing_ && open_ && !ended_) finishClose();
  }

  void startClosing(int code) {
    if (ended_ || closing_ || handshaking_) return;
    handshaking_ = true;
    out_.dropUnstarted();
    held_ = {};
    heldBytes_ = 0;
    closeTimer_.expires_after(kSocketCloseGrace);
    closeTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->drop("websocket: dropped: the peer did not answer the close");
    });
    ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                    [self = shared_from_this()](boost::system::error_code ec) {
                      self->closeTimer_.cancel();
                      self->handshakeOver(ec);
                    });
  }

  void handshakeOver(boost::system::error_code ec) {
    if (handshakeOver_) return;
    handshakeOver_ = true;
    handshakeResult_ = ec;
    handshakeWaiter_.cancel();
  }

  // The queue is written: end the connection without a close handshake. While no
  // read loop runs (a refused sign-in), the input is drained for a moment after
  // the end of the output, so that a peer that had already sent something still
  // reads the last frame instead of a connection reset.
  void finishClose() {
    if (reading_) {
      drop();
      return;
    }
    ended_ = true;
    stallTimer_.cancel();
    stallArmed_ = false;
    boost::system::error_code ec;
    socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      socket().close(ec);
      return;
    }
    stallTimer_.expires_after(kLinger);
    stallTimer_.async_wait([self = shared_from_this()](boost::system::error_code e) {
      if (!e) {
        boost::system::error_code ignored;
        self->socket().close(ignored);
      }
    });
    drainInput();
  }

  void drainInput() {
    if (!drain_) drain_ = std::make_unique<std::array<char, 4096>>();
    socket().async_read_some(asio::buffer(*drain_),
                             [self = shared_from_this()](boost::system::error_code ec, size_t) {
                               if (!ec) {
                                 self->drainInput();
                                 return;
                               }
                               self->stallTimer_.cancel();
                               boost::system::error_code ignored;
                               self->socket().close(ignored);
                             });
  }

  static constexpr std::chrono::seconds kLinger{2};

  WsStream ws_;
  SocketLoop& loop_;
  Outbox out_;
  std::vector<std::pair<Frame, FrameKind>> held_;  // before open()
  size_t heldBytes_ = 0;
  bool waiting_ = false;  // for the socket to take more
  Later whenWritten_;
  std::chrono::steady_clock::time_point lastProgress_;
  bool stallArmed_ = false;
  asio::steady_timer stallTimer_;
  asio::steady_timer closeTimer_;  // the peer's time to answer our close frame
  // Waits for ever; cancelled when the closing handshake is over.
  asio::steady_timer handshakeWaiter_{ws_.get_executor(), asio::steady_timer::time_point::max()};
  bool handshakeOver_ = false;
  boost::system::error_code handshakeResult_;
  bool open_ = false;
  int pendingClose_ = 0;  // a close code asked for before open()
  bool closing_ = false;
  bool reading_ = false;
  bool ended_ = false;
  std::string dropReason_;
  std::unique_ptr<std::array<char, 4096>> drain_;
  bool handshaking_ = false;  // a closing handshake the server started
};

template <class ConstBufferSequence, class WriteHandler>
BOOST_ASIO_INITFN_RESULT_TYPE(WriteHandler, void(boost::system::error_code, size_t))
Wire::async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
  return asio::async_initiate<WriteHandler, void(boost::system::error_code, size_t)>(
      [this](auto h, const ConstBufferSequence& b) {
        std::string bytes;
        bytes.reserve(asio::buffer_size(b));
        for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
          asio::const_buffer piece(*it);
          bytes.append(static_cast<const char*>(piece.data()), piece.size());
        }
        const size_t n = bytes.size();
        boost::system::error_code ec;
        if (!owner_->streamWrite(std::move(bytes))) ec = asio::error::broken_pipe;
        auto ex = asio::get_associated_executor(h, get_executor());
        asio::post(ex, beast::bind_front_handler(std::move(h), ec, ec ? 0 : n));
      },
      handler, buffers);
}

// The stream's closing handshake ends its network connection once the queue is out
// (the close frame is in it), the way the stream ends a plain socket.
template <class TeardownHandler>
void async_teardown(beast::role_type role, Wire& wire, TeardownHandler&& handler) {
  wire.owner().afterWritten(Later(
      [&socket = wire.next_layer(), role, h = std::forward<TeardownHandler>(handler)]() mutable {
        websocket::async_teardown(role, socket, std::move(h));
      }));
}

// A network thread's deliveries of room frames to its own connections.
class LoopDelivery final : public SocketLoop {
 public:
  explicit LoopDelivery(asio::io_context& io) : io_(io) {}

  void deliver(std::shared_ptr<const SocketList> members, Frame frame, const Socket* except,
               FrameKind kind) override {
    asio::post(io_, [members = std::move(members), frame = std::move(frame), except, kind] {
      for (const auto& member : *members) {
        // Every member of a loop's list is one of its connections.
        if (member.get() != except) static_cast<Connection&>(*member).deliver(frame, kind);
      }
    });
  }

 private:
  asio::io_context& io_;
};

// A connection as the orderly stop sees it, with the end of its session, which
// runs once: at the end of the read loop, or when the stop abandoned the loop.
class Live final : public LiveSocket {
 public:
  explicit Live(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  void goAway() override { conn_->goAway(); }
  void drop() override { conn_->dropSoon(); }
  void abandon() override { end({0, "websocket: closed by the server's stop"}); }

  // The session that the handler gave; set on the pool before the read loop.
  void begin(std::shared_ptr<SocketSession> session) { session_ = std::move(session); }
  void end(const SocketEnd& e) {
    if (session_ && !ended_.exchange(true)) session_->onEnd(e);
  }

 private:
  const std::shared_ptr<Connection> conn_;
  std::shared_ptr<SocketSession> session_;
  std::atomic<bool> ended_{false};
};

// The framework's 426 answer, with the headers the pipeline gave it (cross-origin)
// and, for a version it cannot speak, the version it can (RFC 6455 section 4.4).
http::response<http::string_body> upgradeRequired(const Ctx& ctx, unsigned version,
                                                  bool badVersion) {
  http::response<http::string_body> res{http::status::upgrade_required, version};
  for (const auto& h : ctx.res.headers) res.insert(h.name, h.value);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (badVersion) res.set(http::field::sec_websocket_version, "13");
  res.body() = "Upgrade Required";
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

// The key is the base64 text of 16 bytes: 22 characters of the alphabet, the last
// of them carrying no bits past the 128th, then "==".
bool validKey(std::string_view key) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (size_t i = 0; i < 22; ++i) {
    size_t v = kAlphabet.find(key[i]);
    if (v == std::string_view::npos) return false;
    if (i == 21 && (v & 0x0F) != 0) return false;
  }
  return true;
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

SocketEnd describeEnd(const boost::system::error_code& ec, const websocket::close_reason& reason,
                      const std::string& dropReason) {
  SocketEnd end;
  if (ec == websocket::error::closed) {
    end.closeCode =
        reason.code == websocket::close_code::none ? 1005 : static_cast<int>(reason.code);
    end.error =
        closeText(end.closeCode, std::string_view(reason.reason.data(), reason.reason.size()));
  } else if (ec == asio::error::eof || ec == http::error::end_of_stream ||
             ec == asio::error::connection_reset || ec == beast::error::timeout) {
    // The peer went away without a close frame, or stayed silent through the ping.
    end.closeCode = 1006;
    end.error = closeText(1006, ec == beast::error::timeout ? "i/o timeout" : "unexpected EOF");
  } else if (!dropReason.empty()) {
    end.error = dropReason;
  } else {
    end.error = "websocket: " + ec.message();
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

std::unique_ptr<SocketLoop> makeSocketLoop(asio::io_context& io) {
  return std::make_unique<LoopDelivery>(io);
}

std::string closeText(int code, std::string_view reason) {
  std::string out = "websocket: close " + std::to_string(code);
  if (const char* name = closeName(code)) out.append(" (").append(name).append(")");
  if (!reason.empty()) out.append(": ").append(reason);
  return out;
}

awaitable<void> acceptSocket(beast::tcp_stream stream, http::request<http::string_body> request,
                             Ctx& ctx, asio::thread_pool& pool, const AccessLog& accessLog,
                             std::chrono::steady_clock::time_point start, LiveSockets& live,
                             SocketLoop& loop) {
  boost::system::error_code ec;
  // The handshake checks of RFC 6455 section 4.2.1 that the stream would otherwise
  // answer with its own error page.
  const bool badVersion = request[http::field::sec_websocket_version] != "13";
  if (!websocket::is_upgrade(request) || !validKey(request[http::field::sec_websocket_key]) ||
      badVersion) {
    ctx.fail(426, "Upgrade Required");
    accessLog.write(ctx, std::chrono::steady_clock::now() - start);
    auto res = upgradeRequired(ctx, request.version(), badVersion);
    co_await http::async_write(stream, res, asio::redirect_error(use_awaitable, ec));
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    stream.socket().close(ec);
    co_return;
  }

  // The socket has its own time limits from here on.
  auto conn = std::make_shared<Connection>(stream.release_socket(), loop);
  WsStream& ws = conn->ws();
  // Beast's server settings: 30 s for the handshake; a ping after half the idle
  // time without incoming data, the end after all of it.
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = 2 * kSocketIdle;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(0);  // the read loop keeps the limit
  // Registered from the start: a stop reaches the session whatever its state.
  auto me = std::make_shared<Live>(conn);
  const auto registered = live.add(me);

  // The handler signs the connection in and joins its room before the handshake is
  // answered: whatever the room sends from then on waits in the connection's queue
  // until the answer is out, so the peer gets every frame sent after its 101. A
  // refusal frame waits the same way.
  const SocketHandler handler = ctx.upgradeTo;
  std::shared_ptr<SocketSession> session;
  const bool handled = co_await onPool(pool, [&] {
    session = handler(ctx, conn);
    me->begin(session);
  });
  co_await ws.async_accept(request, asio::redirect_error(use_awaitable, ec));
  ctx.res.status = 101;
  accessLog.write(ctx, std::chrono::steady_clock::now() - start);
  // The request is not needed any more; an idle socket should not keep its headers.
  ctx.req = Request{};
  ctx.params = {};
  request = {};
  if (ec) {
    conn->drop();
    if (session) co_await onPool(pool, [&] { me->end({0, "websocket: " + ec.message()}); });
    co_return;
  }
  conn->open();

  if (!handled || !session || conn->closing()) {
    conn->close();  // after the refusal frame, if the handler queued one
    if (session) co_await onPool(pool, [&] { me->end({0, "websocket: closed by the server"}); });
    co_return;
  }

  conn->startReading();
  // Messages are gathered here piece by piece, so that one over the limit is
  // refused with a close handshake that reads and discards the rest of it: the
  // peer then reads the close frame instead of a reset in the middle of its write.
  beast::flat_buffer buffer;
  std::string message;
  SocketEnd end;
  for (;;) {
    co_await ws.async_read_some(buffer, kReadPiece, asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::operation_aborted && conn->handshaking()) {
      // Our close frame ended the read; the handshake reads the peer's answer.
      const boost::system::error_code closed = co_await conn->handshakeDone();
      ec = closed ? closed : boost::system::error_code(websocket::error::closed);
    }
    if (ec) {
      end = describeEnd(ec, ws.reason(), conn->dropReason());
      break;
    }
    if (message.size() + buffer.size() > kSocketMessageLimit) {
      co_await ws.async_close(websocket::close_code::too_big,
                              asio::redirect_error(use_awaitable, ec));
      end.error = "websocket: read limit exceeded";
      break;
    }
    message.append(static_cast<const char*>(buffer.data().data()), buffer.size());
    buffer.consume(buffer.size());
    if (!ws.is_message_done()) continue;
    if (!conn->accepting()) {
      message.clear();  // the server is ending the connection: not handed on
      continue;
    }
    if (!co_await onPool(pool, [&] { session->onMessage(std::move(message)); })) {
      end.error = "socket handler failed";
      break;
    }
    // An idle connection keeps no memory of the messages it read.
    message = std::string();
    if (buffer.capacity() > 4096) buffer.shrink_to_fit();
  }
  conn->drop();  // no frame is sent after the end
  co_await onPool(pool, [&] { me->end(end); });
}

}  // namespace web
