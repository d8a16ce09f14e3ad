// The HTTP/1.1 server: accepts connections on IPv4, reads requests, runs them
// through the application's pipeline and writes the answers.
//
// A few network threads run every connection as a coroutine and never block: routes
// marked blocking (store calls, bcrypt, disk work) run on the worker pool while the
// connection's coroutine waits for them. Limits enforced before routing, in plain
// text and without an access-log line: 431 for a request line plus headers over
// 4096 bytes, 413 for a body over 4194304 bytes (at once when Content-Length says
// so, and for chunked bodies once they pass it). "Expect: 100-continue" is answered
// before the body is read. Connections are kept alive as HTTP/1.1 asks; there are
// no read, write or idle time limits. An upgrade request that reaches a socket route
// becomes a socket session (web/socket.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace web {

class App;

inline constexpr size_t kHeaderLimit = 4096;
inline constexpr size_t kBodyLimit = 4194304;

class Server {
 public:
  Server(const App& app, size_t ioThreads, size_t workers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 0.0.0.0 on the port text. Returns "" or the reason it failed, such as
  // "listen tcp4 :8080: bind: address already in use".
  std::string listen(const std::string& port);
  uint16_t port() const;
  // Serves until stop() is called or the process ends.
  void run();
  // Makes run() return; safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
