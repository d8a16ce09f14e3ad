// The HTTP application: the route table plus the stages that run before it.
//
// A request passes, in order: the access log (in the server), cross-origin headers
// and preflight answers, the guard of the group whose prefix begins the path, the
// "/ws" upgrade check, the routes in registration order (a route whose chain does
// not answer hands on to the next matching route), and finally 405 with "Allow".
// A socket route that an upgrade request reaches ends the pipeline there: the
// server hands the connection to the route's socket handler (web/socket.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/router.h"

namespace web {

class App;

// Routes run on the worker pool unless registered with kNonBlocking: such routes
// answer on the network thread and must not touch the store or the disk.
inline constexpr bool kNonBlocking = false;

// Routes whose handlers hash passwords (bcrypt, tens of milliseconds of one core
// each) are registered with kPasswordHashing: they run on a pool of their own, so
// that a flood of them queues there instead of in front of the store-bound routes.
enum class Pool { kPasswordHashing };
inline constexpr Pool kPasswordHashing = Pool::kPasswordHashing;

// A path prefix under which routes are registered. A guarded group runs its guard
// for every request whose path begins with the prefix, before any route, and also
// when no route of the group matches.
class Group {
 public:
  Group(App* app, std::string prefix) : app_(app), prefix_(std::move(prefix)) {}
  Group group(std::string_view prefix, Handler guard = nullptr);

  void get(std::string_view path, std::vector<Handler> chain, bool blocking = true);
  void post(std::string_view path, std::vector<Handler> chain, bool blocking = true);
  void put(std::string_view path, std::vector<Handler> chain, bool blocking = true);
  void del(std::string_view path, std::vector<Handler> chain, bool blocking = true);
  void post(std::string_view path, std::vector<Handler> chain, Pool pool);
  void put(std::string_view path, std::vector<Handler> chain, Pool pool);
  // A GET route whose upgrade requests become socket sessions.
  void socket(std::string_view path, SocketHandler handler);

 private:
  void add(const char* method, std::string_view path, std::vector<Handler> chain, bool blocking,
           bool hashing = false);
  App* app_;
  std::string prefix_;
};

class App {
 public:
  explicit App(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  Router& router() { return router_; }
  const Router& router() const { return router_; }

  Group group(std::string_view prefix, Handler guard = nullptr);
  void addGuard(std::string prefix, Handler guard);
  // The guard of the group whose prefix begins the path, or nullptr.
  Handler guardOf(std::string_view path) const;

  // Stages 2 to 4: cross-origin headers, group guard, upgrade check. Leaves
  // ctx.answered set when a stage answered.
  void front(Ctx& ctx) const;
  // No route answered: 405 with the methods that have a route for the path. Under
  // the API (isApiPath) only the API's own routes count, the catch-all routes of the
  // front end serving no resource there: a path that none of them has is answered
  // 404 {"error": "Not Found"}, whatever the method.
  void noRoute(Ctx& ctx) const;

 private:
  struct Guard {
    std::string prefix;
    Handler handler;
  };
  std::string name_;
  Router router_;
  std::vector<Guard> guards_;
};

// Whether the path is one of the API's: longer than four characters and beginning
// exactly "/api". What no route answers there is answered by App::noRoute.
bool isApiPath(std::string_view path);

// Whether the request asks for a WebSocket upgrade ("Connection" lists "upgrade" and
// "Upgrade" lists "websocket", letter case ignored).
bool isWebSocketUpgrade(const Ctx& ctx);

}  // namespace web
