/*
 * Registers routes and guards under path prefixes and runs the stages that come before the routes.
 * App::front applies the cross-origin rules, then at most one guard, then the upgrade check; a
 * stage that answers sets ctx.answered, which ends the sequence. A Group holds just an App pointer
 * and a prefix, so the App must outlive it, and what is registered through it lands in the App's
 * router and guard list. App::noRoute is for requests that no route answered and chooses between
 * 404 and 405.
 */
#include "web/app.h"

#include "base/ascii.h"
#include "web/ctx.h"

namespace web {

namespace {

// Whether a comma-separated header value lists token (letter case ignored).
bool listsToken(std::string_view value, std::string_view token) {
  bool found = false;
  base::forEachListElement(value, [&](std::string_view item) {
    // Each element overwrites found, so the walk must stop at the first match: for "upgrade,
    // keep-alive" going on would end with false.
    found = equalsIgnoreCase(item, token);
    return !found;
  });
  return found;
}

// Cross-origin rules: every origin is allowed, without credentials.
void cors(Ctx& ctx) {
  std::string_view origin = ctx.header("Origin");
  if (origin.empty()) return;
  if (ctx.method() != "OPTIONS") {
    ctx.setHeader("Access-Control-Allow-Origin", "*");
    return;
  }
  if (ctx.header("Access-Control-Request-Method").empty()) {
    // Not a preflight: the request goes on to the routes.
    ctx.setHeader("Vary", "Origin");
    ctx.setHeader("Access-Control-Allow-Origin", "*");
    return;
  }
  // Appended directly because setHeader replaces a header of the same name: three calls to it
  // would leave only the last Vary.
  ctx.res.headers.push_back({"Vary", "Access-Control-Request-Method"});
  ctx.res.headers.push_back({"Vary", "Access-Control-Request-Headers"});
  ctx.res.headers.push_back({"Vary", "Origin"});
  ctx.setHeader("Access-Control-Allow-Origin", "*");
  ctx.setHeader("Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH");
  ctx.setHeader("Access-Control-Allow-Headers", "Origin,Content-Type,Accept,Authorization");
  ctx.res.status = 204;
  ctx.res.body.clear();
  ctx.res.contentType.clear();
  ctx.answered = true;
}

}  // namespace

// The size test leaves out "/api" itself, while "/api/" and "/apix" both count; "/API/x" does not,
// as letter case matters here.
bool isApiPath(std::string_view path) {
  return path.size() > 4 && path.substr(0, 4) == "/api";
}

bool isWebSocketUpgrade(const Ctx& ctx) {
  return listsToken(ctx.header("Connection"), "upgrade") &&
         listsToken(ctx.header("Upgrade"), "websocket");
}

Group Group::group(std::string_view prefix, Handler guard) {
  std::string full = prefix_ + std::string(prefix);
  if (guard) app_->addGuard(full, guard);
  return Group(app_, full);
}

void Group::add(const char* method, std::string_view path, std::vector<Handler> chain,
                bool blocking, bool hashing) {
  app_->router().add(method, prefix_ + std::string(path), std::move(chain), blocking, nullptr,
                     hashing);
}

void Group::get(std::string_view p, std::vector<Handler> c, bool b) {
  add("GET", p, std::move(c), b);
}
void Group::post(std::string_view p, std::vector<Handler> c, bool b) {
  add("POST", p, std::move(c), b);
}
void Group::put(std::string_view p, std::vector<Handler> c, bool b) {
  add("PUT", p, std::move(c), b);
}
void Group::del(std::string_view p, std::vector<Handler> c, bool b) {
  add("DELETE", p, std::move(c), b);
}
void Group::post(std::string_view p, std::vector<Handler> c, Pool pool) {
  add("POST", p, std::move(c), true, pool == Pool::kPasswordHashing);
}
void Group::put(std::string_view p, std::vector<Handler> c, Pool pool) {
  add("PUT", p, std::move(c), true, pool == Pool::kPasswordHashing);
}
void Group::socket(std::string_view p, SocketHandler handler) {
  app_->router().add("GET", prefix_ + std::string(p), {}, false, handler);
}

Group App::group(std::string_view prefix, Handler guard) {
  if (guard) addGuard(std::string(prefix), guard);
  return Group(this, std::string(prefix));
}

void App::addGuard(std::string prefix, Handler guard) {
  guards_.push_back({std::move(prefix), guard});
}

Handler App::guardOf(std::string_view path) const {
  // The first registered match wins, not the longest prefix, so the order of registration decides.
  // Prefixes are compared as plain text: "/ws" also begins "/wsx".
  for (const Guard& g : guards_) {
    if (startsWithIgnoreCase(path, g.prefix)) return g.handler;
  }
  return nullptr;
}

void App::front(Ctx& ctx) const {
  cors(ctx);
  if (ctx.answered) return;

  if (Handler guard = guardOf(ctx.path())) {
    guard(ctx);
    if (ctx.answered) return;
  }

  if (startsWithIgnoreCase(ctx.path(), "/ws") && !isWebSocketUpgrade(ctx)) {
    ctx.fail(426, "Upgrade Required");
  }
}

void App::noRoute(Ctx& ctx) const {
  const bool api = isApiPath(ctx.path());
  // Catch-all routes are left out for API paths, so a path that no API route has gives an empty
  // list and 404 instead of 405.
  std::string allow = router_.allowedMethods(ctx.path(), /*withCatchAll=*/!api);
  if (allow.empty()) {
    if (api) {
      ctx.error(404, "Not Found");
    } else {
      ctx.fail(404, "Not Found");
    }
    return;
  }
  ctx.setHeader("Allow", allow);
  ctx.fail(405, "Method Not Allowed");
}

}  // namespace web
