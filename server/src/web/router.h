// The route table: routes in registration order, each a method, a path pattern and
// a chain of handlers.
//
// Patterns are made of "/"-separated segments: literals, ":name" parameters (one
// non-empty segment, handed to the handler as text) and a final "*" (the rest of the
// path, possibly empty). Matching ignores letter case and a trailing slash, so
// /API/Health/ reaches "/api/health". GET routes also answer HEAD.
//
// Matching is resumable: next() continues after the route it returned last, which the
// pipeline uses when a stage (the static front end) hands on without answering.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "web/socket.h"

namespace web {

class Ctx;
using Handler = void (*)(Ctx&);

struct Route {
  std::string method;  // upper case
  std::string pattern;
  std::vector<Handler> chain;
  // Whether the handlers may block (store calls, bcrypt, disk work): such routes run
  // on the worker pool, the others on the network thread.
  bool blocking = true;
  // A blocking route whose handlers hash passwords: it runs on the hashing pool.
  bool hashing = false;
  // A socket route: an upgrade request that reaches it is handed to this handler
  // instead of a chain.
  SocketHandler socket = nullptr;

  // Parsed pattern.
  struct Segment {
    enum Kind { Literal, Param, Rest } kind;
    std::string text;  // literal text (lower case) or parameter name
  };
  std::vector<Segment> segments;

  // Whether the pattern is "/*" alone: a route for every path (the front end and
  // the fallback).
  bool catchAll() const { return segments.size() == 1 && segments[0].kind == Segment::Rest; }
};

using Params = std::vector<std::pair<std::string, std::string>>;

class Router {
 public:
  void add(std::string method, std::string pattern, std::vector<Handler> chain,
           bool blocking = true, SocketHandler socket = nullptr, bool hashing = false);

  // The first route at index >= *from that matches method and path; *from is moved
  // past it. Returns nullptr when there is none. params receives the route's values.
  const Route* next(std::string_view method, std::string_view path, size_t* from,
                    Params* params) const;

  // The methods that have a route for path, in the usual order (GET, HEAD, POST,
  // PUT, DELETE, CONNECT, OPTIONS, TRACE, PATCH, then others), joined by ", ".
  // withCatchAll false leaves out the routes of "/*".
  std::string allowedMethods(std::string_view path, bool withCatchAll = true) const;

  size_t handlerCount() const;

  // Every route, in registration order.
  const std::vector<Route>& routes() const { return routes_; }

 private:
  static bool matchPath(const Route& r, std::string_view path, Params* params);
  static bool matchSegments(const Route& r, const std::vector<std::string_view>& segs,
                            Params* params);

  std::vector<Route> routes_;
};

using base::equalsIgnoreCase;
using base::startsWithIgnoreCase;

}  // namespace web
