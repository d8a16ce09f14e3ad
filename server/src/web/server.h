// The HTTP/1.1 server: accepts connections on IPv4, reads requests, runs them
// through the application's pipeline and writes the answers.
//
// A few network threads run every connection as a coroutine and never block: routes
// marked blocking (store calls, disk work) run on the worker pool, routes that hash
// passwords on a pool of their own sized to the cores (so that a flood of logins
// queues there while the store-bound routes keep their latency), and the
// connection's coroutine waits for them. Limits enforced before routing, in plain
// text and without an access-log line: 431 for a request line plus headers over
// 4096 bytes, 413 for a body over 4194304 bytes (at once when Content-Length says
// so, and for chunked bodies once they pass it). "Expect: 100-continue" is answered
// before the body is read. Framing is strict (web/framing.h): a faulty request is
// answered 400 and its connection closed, so that nothing after it is read as a
// request. An upgrade request that reaches a socket route becomes a socket session
// (web/socket.h).
//
// Time limits (ServerLimits), which no well-behaved client meets: the first byte of
// a request within `idle` (on a new connection and between kept-alive requests),
// the rest of its head within `head` of that byte, a body that keeps moving (no
// pause over `bodyStall`, and on average at least `bodyMinRate` bytes a second once
// `bodyGrace` has passed), and an answer whose writing never stalls for more than
// `writeStall`. A connection over a limit is closed. The handler's own work has no
// limit here (its store calls have their deadlines). Socket sessions have their own
// limits (web/socket.h).
//
// A ceiling on open connections keeps descriptors in reserve for the store, the
// disk and new clients: at the ceiling, a new connection makes the server close the
// connection that has waited longest for its next request (idle, or still sending
// its head); when there is none, the new connection is closed at once. A budget
// bounds the memory that slow peers can make the server hold (`bufferBudget`):
// bodies on their way in and answers waiting for a reader; over it, the
// connections that have gone longest without moving a byte are closed first. Files
// go from the descriptor to the socket and hold no memory.
//
// A request on the password-hashing pool whose client has closed its side of the
// connection by the time its turn comes is not run (a flood of logins must not
// leave a queue of work nobody waits for): its connection ends without an answer,
// and the access log shows status 499.
//
// An orderly stop (stop(), or SIGINT/SIGTERM after stopOnSignals()) stops
// accepting, closes the connections that wait for a request, lets the requests in
// flight finish (their answers end their connections), closes socket sessions with
// 1001 (going away; a peer that does not answer within kSocketCloseGrace loses its
// connection), and after at most `stopGrace` ends what is left. run() then returns
// once no handler runs any more, after the end of every socket session has run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace web {

class App;

inline constexpr size_t kHeaderLimit = 4096;
inline constexpr size_t kBodyLimit = 4194304;

struct ServerLimits {
  std::chrono::milliseconds idle = std::chrono::seconds(120);
  std::chrono::milliseconds head = std::chrono::seconds(30);
  std::chrono::milliseconds bodyGrace = std::chrono::seconds(10);
  size_t bodyMinRate = 1024;  // bytes a second
  std::chrono::milliseconds bodyStall = std::chrono::seconds(30);
  std::chrono::milliseconds writeStall = std::chrono::seconds(60);
  std::chrono::milliseconds stopGrace = std::chrono::seconds(10);
  // Open connections at most; 0: connectionCeiling() of the descriptor limit.
  size_t maxConnections = 0;
  // What bodies on their way in and answers waiting for their readers may hold in
  // memory together; past it the connections that have gone longest without
  // moving a byte are ended first (web/buffer_budget.h).
  size_t bufferBudget = 64 * 1024 * 1024;
};

// The connection ceiling under a descriptor limit: an eighth of the descriptors,
// and at least 256, stay in reserve.
size_t connectionCeiling(size_t descriptorLimit);

// Whether the port text can be listened on: decimal digits only, at most 65535.
// Gives "" or the reason it cannot, the text listen() fails with:
// "listen tcp4: address :<port>: invalid port".
std::string portProblem(const std::string& port);

class Server {
 public:
  // hashers: the threads of the password-hashing pool.
  Server(const App& app, size_t ioThreads, size_t workers, size_t hashers,
         ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 0.0.0.0 on the port text. Returns "" or the reason it failed, such as
  // "listen tcp4 :8080: bind: address already in use" (or portProblem's text).
  std::string listen(const std::string& port);
  uint16_t port() const;
  // Serves until an orderly stop has ended; call once.
  void run();
  // Starts the orderly stop; safe from any thread, also before run().
  void stop();
  // SIGINT and SIGTERM start the orderly stop; a second one ends the process at
  // once with status 128 + the signal's number. Call before run().
  void stopOnSignals();
  // The connections open now (socket sessions included).
  size_t connections() const;
  // The bytes that slow peers make the connections hold now (bodies on their way
  // in, answers waiting to be written), as the buffer budget counts them.
  size_t bufferedBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
