// One connection to Redis over hiredis's asynchronous API, run by an Asio event loop.
//
// hiredis brings no Asio adapter; the one here watches the connection's descriptor
// through an asio::posix::stream_descriptor and hands each readiness to hiredis
// (redisAsyncHandleRead / redisAsyncHandleWrite), as its own adapters do for other
// event libraries. hiredis reads at most 16 KiB and writes once per call; Asio
// registers descriptors edge-triggered, but each wait re-arms the descriptor
// (epoll_ctl), so data or buffer space that came before a wait still ends it. Writes
// are tried at once, after the turn of the loop that queued the commands, and wait
// only when the kernel's buffer is full.
//
// Everything here runs on the loop's thread, one loop per connection object, and
// nothing blocks but the name lookup of the host when connecting (hiredis resolves
// it with getaddrinfo; an address needs no lookup).
//
// Callbacks: `connected` once the connection is made; `ended` once when it is gone
// (connecting failed, the server closed it, a read or write failed, or a protocol
// error), never after close() and never during a call into this object; `pushed`
// with each message of a subscription. A command's reply callback runs only with a
// reply (an error reply included); when the connection ends first, it never runs.
#pragma once

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "broker/address.h"

namespace broker {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Events {
    virtual ~Events() = default;
    virtual void connected(Connection& c) = 0;
    virtual void ended(Connection& c, const std::string& why) = 0;
    // A message of a subscription, or the confirmation of a (un)subscription: an
    // array whose first element says which.
    virtual void pushed(Connection& c, const redisReply& push) = 0;
  };
  using ReplyFn = std::function<void(const redisReply& reply)>;

  // events must outlive the connection.
  Connection(boost::asio::io_context& loop, Events& events);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts connecting to the address; false with *why set when it cannot even start.
  bool open(const Address& address, std::string* why);

  // Queues a command. The arguments are copied. false when the connection cannot
  // take commands (not open, or ended).
  bool command(const std::vector<std::string_view>& args, ReplyFn fn = {});
  // Queues SUBSCRIBE or UNSUBSCRIBE of one channel; the confirmations and the
  // channel's messages come to Events::pushed.
  bool subscribe(std::string_view channel);
  bool unsubscribe(std::string_view channel);

  // The bytes queued for the server and not written yet.
  size_t unsent() const;

  // Ends the connection at once: nothing queued is sent, no callback runs.
  void close();

 private:
  class Watch;
  static void onConnect(const redisAsyncContext* ac, int status);
  static void onDisconnect(const redisAsyncContext* ac, int status);
  static void onReply(redisAsyncContext* ac, void* reply, void* privdata);
  static void onPush(redisAsyncContext* ac, void* reply, void* privdata);
  // The context was freed (by hiredis or by close()).
  void contextGone();
  void notifyEnded(std::string why);

  boost::asio::io_context& loop_;
  Events& events_;
  redisAsyncContext* ac_ = nullptr;
  bool closing_ = false;
  bool ended_ = false;
};

// The text of a reply for a log line or a check: an error's or a status's text.
std::string_view replyText(const redisReply& r);

}  // namespace broker
