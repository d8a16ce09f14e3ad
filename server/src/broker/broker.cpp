// clang-format off
#include <utility>  // before Asio: its awaitable.hpp needs it with gcc 12
// clang-format on

#include "broker/broker.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <random>
#include <thread>
#include <unordered_map>

#include "broker/redis.h"
#include "log/log.h"

namespace broker {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The text of one element of a pushed array, or an empty view for a missing element or one that is
// not a string, so pushed() needs no checks of its own. The view points into the reply and is good
// only as long as the reply lives.
std::string_view element(const redisReply& r, size_t i) {
  if (r.type != REDIS_REPLY_ARRAY || i >= r.elements || r.element[i] == nullptr) return {};
  const redisReply& e = *r.element[i];
  if (e.type != REDIS_REPLY_STRING || e.str == nullptr) return {};
  return std::string_view(e.str, e.len);
}

}  // namespace

// The link's state machine, run on the loop's thread without locks. attempt() opens both
// connections; cmd reaches ready() through its sign-in and SELECT, sub reaches pushed() through
// its subscription, and maybeUp() enters kUp when both are done. fail() drops both connections,
// enters kDown and arms retryTimer, which calls attempt() again. cmd and sub are null in kDown, so
// code that uses them checks the state first.
struct Broker::Impl final : Connection::Events {
  enum class State { kIdle, kConnecting, kUp, kDown, kStopping };

  Impl(Address a, std::string ch, Listener& l, Timing t)
      : address(std::move(a)),
        channel(std::move(ch)),
        listener(l),
        timing(t),
        delay(t.retryFirst),
        jitter(std::random_device{}()) {}

  Address address;
  const std::string channel;
  Listener& listener;
  const Timing timing;

  // Declared before the work guard and the timers, which are built from it, so that it is
  // destroyed after them.
  asio::io_context loop{1};
  // Keeps run() from returning at a moment when no handler is pending; stop() releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
  std::thread thread;
  bool started = false, stopped = false;

  State state = State::kIdle;
  std::shared_ptr<Connection> cmd, sub;
  bool cmdReady = false, subReady = false;
  // Subscriptions asked for and not yet confirmed, by channel.
  std::unordered_map<std::string, int> pendingSubs;
  // Whether the log has said the link is down since it was last up.
  bool toldDown = false;
  bool everUp = false;
  bool overloaded = false;
  Clock::time_point lastHeard;
  asio::steady_timer connectTimer{loop}, beatTimer{loop}, retryTimer{loop};
  milliseconds delay;
  std::minstd_rand jitter;

  // --- making the link ---------------------------------------------------------------

  void attempt() {
    state = State::kConnecting;
    cmdReady = subReady = false;
    cmd = std::make_shared<Connection>(loop, *this);
    sub = std::make_shared<Connection>(loop, *this);
    std::string why;
    if (!cmd->open(address, &why) || !sub->open(address, &why)) return fail(why);
    connectTimer.expires_after(timing.connectLimit);
    connectTimer.async_wait([this](const boost::system::error_code& ec) {
      // A handler that was already queued when the timer was cancelled still runs without an
      // error, hence the check of the state.
      if (!ec && state == State::kConnecting) fail("no answer in time");
    });
  }

  void connected(Connection& c) override {
    if (state != State::kConnecting) return;
    if (&c == cmd.get()) {
      signIn(c, [this] {
        // A new connection starts on database 0, so SELECT is needed only for another one. The
        // subscribing connection needs none, as Redis channels do not belong to a database.
        if (address.db == 0) return ready();
        const std::string db = std::to_string(address.db);
        cmd->command({"SELECT", db}, [this](const redisReply& r) {
          if (r.type == REDIS_REPLY_ERROR) return fail("SELECT: " + std::string(replyText(r)));
          ready();
        });
      });
    } else if (&c == sub.get()) {
      signIn(c, [this] {
        if (!sub->subscribe(channel)) fail("cannot subscribe");
      });
    }
  }

  // AUTH with the URL's user and password, when it has a password.
  void signIn(Connection& c, std::function<void()> then) {
    if (address.password.empty()) return then();
    std::vector<std::string_view> args{"AUTH"};
    // AUTH with the password alone signs in Redis's default user.
    if (!address.user.empty()) args.push_back(address.user);
    args.push_back(address.password);
    c.command(args, [this, then = std::move(then)](const redisReply& r) {
      if (r.type == REDIS_REPLY_ERROR) return fail("signing in: " + std::string(replyText(r)));
      then();
    });
  }

  void ready() {
    cmdReady = true;
    maybeUp();
  }

  void maybeUp() {
    // Called when either half is done; the one that finishes last brings the link up.
    if (state != State::kConnecting || !cmdReady || !subReady) return;
    state = State::kUp;
    connectTimer.cancel();
    // Counts as a first beat, so that the silence is measured from now and not from an earlier
    // link.
    lastHeard = Clock::now();
    delay = timing.retryFirst;
    if (!everUp) {
      logging::printf("Live rooms are shared through the broker at {}", address.describe());
    } else if (toldDown) {
      logging::printf("The broker at {} is back: live rooms are shared again", address.describe());
    }
    everUp = true;
    toldDown = false;
    listener.up();
    scheduleBeat();
  }

  // --- while up ----------------------------------------------------------------------

  void scheduleBeat() {
    beatTimer.expires_after(timing.beat);
    beatTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec || state != State::kUp) return;
      // lastHeard moves only when a beat sent on cmd comes back through sub. With the default 2000
      // and 6000 ms, about three beats in a row must go missing before the link is given up.
      if (Clock::now() - lastHeard > timing.silence) return fail("no answer for a while");
      cmd->command({"PUBLISH", channel, "beat"});
      checkBacklog();
      listener.beat();
      // The listener may have called reset() from beat(), and then no further beat must be armed.
      if (state == State::kUp) scheduleBeat();
    });
  }

  // A backlog past the bound takes the link down on the next turn of the loop, not
  // inside the caller's publish or call, whose command is queued all the same.
  void checkBacklog() {
    if (overloaded || !cmd || cmd->unsent() <= kMostUnsent) return;
    // Stays set until the posted check has run, so a burst of publishes past the bound queues that
    // check once.
    overloaded = true;
    asio::post(loop, [this] {
      overloaded = false;
      if (state == State::kUp) fail("it does not keep up");
    });
  }

  void pushed(Connection& c, const redisReply& r) override {
    if (&c != sub.get()) return;
    const std::string_view kind = element(r, 0);
    const std::string_view ch = element(r, 1);
    if (kind == "message") {
      // This process's own channel carries the beats, so its messages end here and never reach the
      // listener.
      if (ch == channel) {
        lastHeard = Clock::now();
      } else if (state == State::kUp) {
        listener.message(ch, element(r, 2));
      }
    } else if (kind == "subscribe") {
      if (ch == channel && state == State::kConnecting) {
        subReady = true;
        return maybeUp();
      }
      auto it = pendingSubs.find(std::string(ch));
      // Confirmations are counted: after two subscribe() calls for one channel the first brings 2
      // down to 1 and returns, and the second reaches 0 and tells the listener once.
      if (it == pendingSubs.end() || --it->second > 0) return;
      pendingSubs.erase(it);
      if (state == State::kUp) listener.subscribed(ch);
    }
  }

  void ended(Connection& c, const std::string& why) override {
    if (&c == cmd.get() || &c == sub.get()) fail(why);
  }

  // --- losing it ---------------------------------------------------------------------

  void fail(const std::string& why) {
    // One fault can be reported more than once, for example by both connections. Only the first
    // report counts, so the pause is not doubled twice and down() is not called twice.
    if (state == State::kStopping || state == State::kDown) return;
    const bool wasUp = state == State::kUp;
    dropConnections();
    state = State::kDown;
    if (!toldDown) {
      logging::printf(
          "The broker at {} cannot be reached ({}): live rooms reach only this process's "
          "clients until it is back",
          address.describe(), why);
      toldDown = true;
    }
    // Called with the state already kDown, so a publish or subscribe from within down() gives
    // false and does not touch the dropped connections. An attempt that never came up is not
    // reported.
    if (wasUp) listener.down();
    // Between half and all of the pause, so that processes that lost the broker
    // together do not all come back in the same instant.
    const auto pause = milliseconds(
        std::uniform_int_distribution<int64_t>(delay.count() / 2, delay.count())(jitter));
    // With the default timing the pauses are drawn from 125 to 250 ms, then 250 to 500, and so on
    // up to 2500 to 5000; maybeUp() sets the delay back to the start.
    delay = std::min(delay * 2, timing.retryMost);
    retryTimer.expires_after(pause);
    retryTimer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec && state == State::kDown) attempt();
    });
  }

  void dropConnections() {
    connectTimer.cancel();
    beatTimer.cancel();
    // Confirmations still owed by the old link will not come, and leftover counts would hold back
    // those of the next one.
    pendingSubs.clear();
    if (cmd) cmd->close();
    if (sub) sub->close();
    // Destroyed on the next turn of the loop: this may run inside one of their
    // callbacks.
    asio::post(loop, [c = std::move(cmd), s = std::move(sub)] {});
    cmd.reset();
    sub.reset();
  }
};

Broker::Broker(Address address, std::string channel, Listener& listener, Timing timing)
    : impl_(std::make_unique<Impl>(std::move(address), std::move(channel), listener, timing)) {}

Broker::~Broker() {
  stop();
}

// A stopped broker cannot be started again, since started stays true.
void Broker::start() {
  if (impl_->started) return;
  impl_->started = true;
  asio::post(impl_->loop, [i = impl_.get()] { i->attempt(); });
  impl_->thread = std::thread([i = impl_.get()] { i->loop.run(); });
}

// Must be called from a thread other than the loop's, because it joins that one. The work itself
// is posted to the loop, where the state and the connections may be touched.
void Broker::stop(std::function<void()> last, milliseconds flush) {
  Impl& i = *impl_;
  if (!i.started || i.stopped) return;
  i.stopped = true;
  // Shared by the copies of finish that the PING's reply and the timer hold, so that whichever
  // comes second does nothing.
  auto finished = std::make_shared<bool>(false);
  auto finish = [&i, finished] {
    if (*finished) return;
    *finished = true;
    i.state = Impl::State::kStopping;
    i.dropConnections();
    i.retryTimer.cancel();
    i.work.reset();
    i.loop.stop();
  };
  // This local pointer keeps the timer alive until the join below. Destroying it earlier would
  // cancel the wait, and as the handler ignores the error code, that would cut the flush short.
  auto flushTimer = std::make_shared<asio::steady_timer>(i.loop);
  asio::post(i.loop, [&i, last = std::move(last), finish, flushTimer, flush] {
    const bool up = i.state == Impl::State::kUp;
    if (up && last) last();
    // The state is checked again because last() may have called reset(), which leaves cmd null.
    const bool flushing = up && i.state == Impl::State::kUp &&
                          i.cmd->command({"PING"}, [finish](const redisReply&) { finish(); });
    // Set before the flush, so that messages and faults arriving during it no longer reach the
    // listener.
    i.state = Impl::State::kStopping;
    if (!flushing) return finish();
    // The answer to the PING comes after those to everything queued before it.
    flushTimer->expires_after(flush);
    flushTimer->async_wait([finish](const boost::system::error_code&) { finish(); });
  });
  i.thread.join();
}

// Work posted before start() waits for the loop to run; work posted after stop() is never run.
void Broker::post(std::function<void()> fn) {
  asio::post(impl_->loop, std::move(fn));
}

asio::io_context& Broker::loop() {
  return impl_->loop;
}

bool Broker::isUp() const {
  return impl_->state == Impl::State::kUp;
}

bool Broker::subscribe(std::string_view channel) {
  Impl& i = *impl_;
  if (i.state != Impl::State::kUp || !i.sub->subscribe(channel)) return false;
  // Counted only once the command was accepted; pushed() takes the count down again as the
  // confirmations arrive.
  ++i.pendingSubs[std::string(channel)];
  return true;
}

bool Broker::unsubscribe(std::string_view channel) {
  Impl& i = *impl_;
  return i.state == Impl::State::kUp && i.sub->unsubscribe(channel);
}

bool Broker::publish(std::string_view channel, std::string_view payload) {
  Impl& i = *impl_;
  if (i.state != Impl::State::kUp) return false;
  // True means only that the command was queued; if the link is lost before it is sent, the
  // message is gone.
  if (!i.cmd->command({"PUBLISH", channel, payload})) return false;
  i.checkBacklog();
  return true;
}

bool Broker::call(const std::vector<std::string_view>& args, ReplyFn fn) {
  Impl& i = *impl_;
  if (i.state != Impl::State::kUp) return false;
  if (!i.cmd->command(args, std::move(fn))) return false;
  i.checkBacklog();
  return true;
}

void Broker::reset(const std::string& why) {
  // Does nothing while the link is already down or stopping, as fail() returns at once then.
  impl_->fail(why);
}

const Address& Broker::address() const {
  return impl_->address;
}

}  // namespace broker
