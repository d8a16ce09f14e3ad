// The link of this process to the broker (Redis) that several server processes
// share: two connections on an event loop of the broker's own, one for commands and
// publishing, one for subscriptions.
//
// The link is up once both connections are made (signed in with the URL's
// password, the command connection on its database) and this process's own channel
// is subscribed. While up, a beat goes to that channel through the command
// connection every Timing::beat; when no beat has come back for Timing::silence (the
// broker stopped answering, or one of the connections is stuck), when a connection
// ends, or when more than kMostUnsent bytes wait to be sent (the broker does not
// keep up; noticed after the publish or call that passed the bound), the link is
// down. It is then made again after a pause that starts at
// Timing::retryFirst and doubles up to Timing::retryMost, each with a little
// jitter, for as long as the process runs. Nothing that was published or
// subscribed is carried over: the Listener is told (down, then up) and does what
// its own state needs.
//
// The log gets one line when the link goes down (or cannot be made at start), and
// one when it is up again; the failed attempts in between are silent.
//
// Threads: start() runs the loop on a thread of its own. Everything else (the
// Listener's calls, and subscribe, publish, call) runs on that loop; other threads
// hand work to it with post().
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/address.h"

namespace boost::asio {
class io_context;
}

namespace broker {

// What the link tells its user, always on the loop.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void up() = 0;
  // Only after up().
  virtual void down() = 0;
  // A subscription is in place: the messages published to the channel from now on
  // arrive.
  virtual void subscribed(std::string_view channel) = 0;
  virtual void message(std::string_view channel, std::string_view payload) = 0;
  // Each beat while up.
  virtual void beat() = 0;
};

struct Timing {
  std::chrono::milliseconds beat{2000};
  std::chrono::milliseconds silence{6000};
  // For making both connections, signing in and subscribing.
  std::chrono::milliseconds connectLimit{5000};
  std::chrono::milliseconds retryFirst{250};
  std::chrono::milliseconds retryMost{5000};
};

// Past this, the command connection's backlog counts as a broker that does not
// keep up.
inline constexpr size_t kMostUnsent = 64 * 1024 * 1024;

class Broker {
 public:
  using ReplyFn = std::function<void(const redisReply& reply)>;

  // `channel` is this process's own: it carries the beats.
  Broker(Address address, std::string channel, Listener& listener, Timing timing = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts the loop's thread and the first attempt; call once.
  void start();
  // Runs `last` on the loop while the link is still up (it may publish and call),
  // waits up to `flush` for what it queued to be answered, then ends the
  // connections and the thread. The Listener is not called any more.
  void stop(std::function<void()> last = {},
            std::chrono::milliseconds flush = std::chrono::milliseconds(2000));

  void post(std::function<void()> fn);
  boost::asio::io_context& loop();

  // On the loop only. publish and call do nothing, and give false, while down; a
  // call's reply callback runs only when its reply comes.
  bool isUp() const;
  bool subscribe(std::string_view channel);
  bool unsubscribe(std::string_view channel);
  bool publish(std::string_view channel, std::string_view payload);
  bool call(const std::vector<std::string_view>& args, ReplyFn fn = {});
  // Takes the link down (the Listener hears down()) and makes it again, as after a
  // fault: for a user that found the broker's state not as it must be.
  void reset(const std::string& why);

  const Address& address() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace broker
