// clang-format off
#include <utility>  // before Asio: its awaitable.hpp needs it with gcc 12
// clang-format on

#include "broker/redis.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace broker {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

// The adapter between one hiredis context and the loop: hiredis calls the hooks
// (addRead, delRead, addWrite, delWrite, cleanup) to say what it waits for; the
// Watch waits for it on the descriptor and calls hiredis back. It lives as long as
// the context or a wait of its own is pending, whichever is longer; after the
// context's cleanup it touches nothing of hiredis's.
class Connection::Watch : public std::enable_shared_from_this<Watch> {
 public:
  Watch(asio::io_context& loop, Connection& owner, redisAsyncContext* ac)
      : fd_(loop, ac->c.fd), owner_(&owner), ac_(ac) {}

  // Installs the hooks; from then on hiredis owns the holder of this Watch and
  // deletes it in its cleanup.
  static void attach(const std::shared_ptr<Watch>& w) {
    redisAsyncContext* ac = w->ac_;
    ac->ev.data = new std::shared_ptr<Watch>(w);
    ac->ev.addRead = [](void* p) { of(p).wantRead(); };
    ac->ev.delRead = [](void* p) { of(p).reading_ = false; };
    ac->ev.addWrite = [](void* p) { of(p).wantWrite(); };
    ac->ev.delWrite = [](void* p) { of(p).writing_ = false; };
    ac->ev.cleanup = [](void* p) {
      auto* holder = static_cast<std::shared_ptr<Watch>*>(p);
      (*holder)->gone();
      delete holder;
    };
    // The connection is being made: its end shows as the descriptor's writability.
    w->wantRead();
    w->wantWrite();
  }

  // The connection object goes away before the context.
  static void detach(redisAsyncContext* ac) {
    if (ac->ev.data != nullptr) of(ac->ev.data).owner_ = nullptr;
  }

 private:
  static Watch& of(void* p) { return **static_cast<std::shared_ptr<Watch>*>(p); }

  void wantRead() {
    reading_ = true;
    armRead();
  }

  void armRead() {
    if (ac_ == nullptr || !reading_ || readArmed_ || inRead_) return;
    readArmed_ = true;
    auto self = shared_from_this();
    fd_.async_wait(Descriptor::wait_read, [self](const boost::system::error_code& ec) {
      self->readArmed_ = false;
      if (ec == asio::error::operation_aborted) return;
      self->handleRead();
    });
  }

  void handleRead() {
    if (ac_ == nullptr || !reading_) return;
    inRead_ = true;
    redisAsyncHandleRead(ac_);  // may free the context: gone() runs then
    inRead_ = false;
    armRead();
  }

  void wantWrite() {
    writing_ = true;
    // Inside a write, hiredis asks again when it could not write everything: the
    // write that follows waits for the kernel's buffer to drain.
    if (inWrite_ || writeArmed_ || ac_ == nullptr) return;
    writeArmed_ = true;
    auto self = shared_from_this();
    // Posted, so that the commands queued in one turn of the loop go out together.
    asio::post(fd_.get_executor(), [self] {
      self->writeArmed_ = false;
      self->handleWrite();
    });
  }

  void handleWrite() {
    if (ac_ == nullptr || !writing_) return;
    inWrite_ = true;
    redisAsyncHandleWrite(ac_);  // may free the context
    inWrite_ = false;
    // Still wanted: the buffer is full, or the connection is still being made.
    if (ac_ == nullptr || !writing_ || writeArmed_) return;
    writeArmed_ = true;
    auto self = shared_from_this();
    fd_.async_wait(Descriptor::wait_write, [self](const boost::system::error_code& ec) {
      self->writeArmed_ = false;
      if (ec == asio::error::operation_aborted) return;
      self->handleWrite();
    });
  }

  // The context's cleanup: hiredis closes the descriptor itself, so the Watch only
  // lets go of it (its waits end as aborted).
  void gone() {
    ac_ = nullptr;
    boost::system::error_code ignored;
    fd_.cancel(ignored);
    fd_.release();
    if (owner_ != nullptr) owner_->contextGone();
    owner_ = nullptr;
  }

  Descriptor fd_;
  Connection* owner_;
  redisAsyncContext* ac_;
  bool reading_ = false, writing_ = false;
  bool readArmed_ = false, writeArmed_ = false;
  bool inRead_ = false, inWrite_ = false;
};

Connection::Connection(asio::io_context& loop, Events& events) : loop_(loop), events_(events) {}

Connection::~Connection() {
  close();
  // Freed inside one of hiredis's callbacks, the context lives on until that
  // callback returns: it must then find nothing of this object.
  if (ac_ != nullptr) {
    ac_->data = nullptr;
    Watch::detach(ac_);
  }
}

bool Connection::open(const Address& address, std::string* why) {
  if (ac_ != nullptr || ended_) {
    *why = "already opened";
    return false;
  }
  redisAsyncContext* ac = redisAsyncConnect(address.host.c_str(), address.port);
  if (ac == nullptr) {
    *why = "out of memory";
    return false;
  }
  if (ac->err != 0) {
    *why = ac->errstr;
    redisAsyncFree(ac);
    return false;
  }
  ac->data = this;
  redisAsyncSetConnectCallback(ac, &Connection::onConnect);
  redisAsyncSetDisconnectCallback(ac, &Connection::onDisconnect);
  try {
    auto w = std::make_shared<Watch>(loop_, *this, ac);
    ac_ = ac;
    Watch::attach(w);
  } catch (const boost::system::system_error& e) {
    *why = e.what();
    ac_ = nullptr;
    ac->data = nullptr;
    redisAsyncFree(ac);
    return false;
  }
  return true;
}

bool Connection::command(const std::vector<std::string_view>& args, ReplyFn fn) {
  if (ac_ == nullptr || closing_ || ended_ || args.empty()) return false;
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* held = fn ? new ReplyFn(std::move(fn)) : nullptr;
  int rc = redisAsyncCommandArgv(ac_, held ? &Connection::onReply : nullptr, held,
                                 static_cast<int>(args.size()), argv.data(), lens.data());
  if (rc != REDIS_OK) {
    delete held;
    return false;
  }
  return true;
}

bool Connection::subscribe(std::string_view channel) {
  if (ac_ == nullptr || closing_ || ended_) return false;
  const char* argv[] = {"SUBSCRIBE", channel.data()};
  size_t lens[] = {9, channel.size()};
  return redisAsyncCommandArgv(ac_, &Connection::onPush, this, 2, argv, lens) == REDIS_OK;
}

bool Connection::unsubscribe(std::string_view channel) {
  if (ac_ == nullptr || closing_ || ended_) return false;
  const char* argv[] = {"UNSUBSCRIBE", channel.data()};
  size_t lens[] = {11, channel.size()};
  return redisAsyncCommandArgv(ac_, &Connection::onPush, this, 2, argv, lens) == REDIS_OK;
}

size_t Connection::unsent() const {
  return ac_ != nullptr && ac_->c.obuf != nullptr ? sdslen(ac_->c.obuf) : 0;
}

void Connection::close() {
  if (closing_) return;
  closing_ = true;
  // From within one of hiredis's callbacks the free waits for the callback's end;
  // with closing_ set, nothing of ours runs meanwhile or after.
  if (ac_ != nullptr) redisAsyncFree(ac_);
}

void Connection::contextGone() {
  ac_ = nullptr;
}

void Connection::notifyEnded(std::string why) {
  if (closing_ || ended_) return;
  ended_ = true;
  // Posted: hiredis is in the middle of freeing the context.
  asio::post(loop_, [weak = weak_from_this(), why = std::move(why)] {
    if (auto self = weak.lock(); self && !self->closing_) self->events_.ended(*self, why);
  });
}

void Connection::onConnect(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<Connection*>(ac->data);
  if (self == nullptr || self->closing_) return;
  if (status != REDIS_OK) {
    self->notifyEnded(ac->errstr[0] != '\0' ? ac->errstr : "cannot connect");
    return;
  }
  asio::post(self->loop_, [weak = self->weak_from_this()] {
    if (auto s = weak.lock(); s && !s->closing_ && !s->ended_) s->events_.connected(*s);
  });
}

void Connection::onDisconnect(const redisAsyncContext* ac, int status) {
  auto* self = static_cast<Connection*>(ac->data);
  if (self == nullptr) return;
  self->notifyEnded(status == REDIS_OK || ac->errstr[0] == '\0' ? "the connection ended"
                                                                : ac->errstr);
}

void Connection::onReply(redisAsyncContext* ac, void* reply, void* privdata) {
  std::unique_ptr<ReplyFn> fn(static_cast<ReplyFn*>(privdata));
  auto* self = static_cast<Connection*>(ac->data);
  if (reply == nullptr || self == nullptr || self->closing_ || !*fn) return;
  (*fn)(*static_cast<redisReply*>(reply));
}

void Connection::onPush(redisAsyncContext* ac, void* reply, void* privdata) {
  auto* self = static_cast<Connection*>(privdata);
  if (reply == nullptr || self == nullptr || self->closing_ || ac->data == nullptr) return;
  self->events_.pushed(*self, *static_cast<redisReply*>(reply));
}

std::string_view replyText(const redisReply& r) {
  if ((r.type == REDIS_REPLY_ERROR || r.type == REDIS_REPLY_STATUS ||
       r.type == REDIS_REPLY_STRING) &&
      r.str != nullptr) {
    return std::string_view(r.str, r.len);
  }
  return {};
}

}  // namespace broker
