// Route matching: case, trailing slash, parameters, the rest pattern, HEAD, resumable
// matching and the methods listed in "Allow".
#include "web/router.h"

#include <gtest/gtest.h>

namespace {

void h1(web::Ctx&) {}
void h2(web::Ctx&) {}

web::Router table() {
  web::Router r;
  r.add("GET", "/api/health", {h1});
  r.add("POST", "/api/auth/register", {h1});
  r.add("GET", "/api/users/me", {h1});
  // The only chain with two handlers, which makes the handler total differ from the route total.
  r.add("PUT", "/api/users/me", {h1, h2});
  r.add("DELETE", "/api/users/me/api-keys/:keyId", {h1});
  r.add("PUT", "/api/teams/:teamId/members/:userId", {h1});
  r.add("GET", "/api/notifications", {h1});
  // The last argument is what a matched route later shows as blocking.
  r.add("GET", "/*", {h2}, false);
  r.add("GET", "/*", {h1}, false);
  return r;
}

struct Case {
  const char* method;
  const char* path;
  const char* pattern;  // nullptr: no route
  web::Params params;
};

TEST(Router, MatchesByMethodAndPath) {
  const web::Router r = table();
  const Case cases[] = {
      {"GET", "/api/health", "/api/health", {}},
      {"GET", "/API/Health/", "/api/health", {}},
      {"HEAD", "/api/health", "/api/health", {}},
      {"GET", "/api/health//", "/*", {{"*", "api/health/"}}},
      {"POST", "/api/health", nullptr, {}},
      {"PUT", "/api/users/me/", "/api/users/me", {}},
      {"HEAD", "/api/users/me", "/api/users/me", {}},
      {"DELETE", "/api/users/me/api-keys/AbC", "/api/users/me/api-keys/:keyId", {{"keyId", "AbC"}}},
      {"DELETE", "/api/users/me/api-keys/", nullptr, {}},
      {"DELETE", "/api/users/me/api-keys/a/b", nullptr, {}},
      {"PUT",
       "/api/teams/T1/members/U2",
       "/api/teams/:teamId/members/:userId",
       {{"teamId", "T1"}, {"userId", "U2"}}},
      {"PUT", "/api/teams//members/U2", nullptr, {}},
      {"GET", "/api/notifications/", "/api/notifications", {}},
      {"GET", "/", "/*", {{"*", ""}}},
      {"GET", "/teams/123", "/*", {{"*", "teams/123"}}},
      {"OPTIONS", "/api/health", nullptr, {}},
  };
  for (const Case& c : cases) {
    // Starts at zero for each case, because next() moves it and a leftover position would skip
    // earlier routes.
    size_t from = 0;
    web::Params params;
    const web::Route* route = r.next(c.method, c.path, &from, &params);
    if (c.pattern == nullptr) {
      EXPECT_EQ(route, nullptr) << c.method << " " << c.path;
      continue;
    }
    // Fatal, unlike the checks below, since they dereference the route.
    ASSERT_NE(route, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(route->pattern, c.pattern) << c.method << " " << c.path;
    EXPECT_EQ(params, c.params) << c.method << " " << c.path;
  }
}

// Both searches share one position: each call returns the first match at or after it and moves it
// past that route, so "/x" gives h2, then h1, then nothing.
TEST(Router, NextResumesAfterTheLastMatch) {
  const web::Router r = table();
  size_t from = 0;
  web::Params params;
  const web::Route* first = r.next("GET", "/x", &from, &params);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->chain.front(), &h2);
  EXPECT_FALSE(first->blocking);
  const web::Route* second = r.next("GET", "/x", &from, &params);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->chain.front(), &h1);
  EXPECT_EQ(r.next("GET", "/x", &from, &params), nullptr);
}

TEST(Router, AllowListsTheMethodsOfThePathInTheUsualOrder) {
  const web::Router r = table();
  EXPECT_EQ(r.allowedMethods("/api/health"), "GET, HEAD");
  EXPECT_EQ(r.allowedMethods("/api/users/me"), "GET, HEAD, PUT");
  // Only DELETE has this pattern. GET comes from the catch-all, which matches this path too, and
  // HEAD follows GET.
  EXPECT_EQ(r.allowedMethods("/api/users/me/api-keys/k"), "GET, HEAD, DELETE");
  EXPECT_EQ(r.allowedMethods("/API/AUTH/REGISTER/"), "GET, HEAD, POST");
  // Without the catch-all routes of "/*".
  EXPECT_EQ(r.allowedMethods("/API/AUTH/REGISTER/", false), "POST");
  EXPECT_EQ(r.allowedMethods("/api/health", false), "GET, HEAD");
  EXPECT_EQ(r.allowedMethods("/nothing", false), "");

  web::Router bare;
  // Added in the reverse of the expected order, which shows that the list does not follow
  // registration. Without a GET route there is no HEAD either.
  bare.add("PATCH", "/x", {h1});
  bare.add("POST", "/x", {h1});
  EXPECT_EQ(bare.allowedMethods("/x"), "POST, PATCH");
  EXPECT_EQ(bare.allowedMethods("/y"), "");
}

TEST(Router, CountsHandlers) {
  // Nine routes, one of them with two handlers: 8 + 2 = 10.
  EXPECT_EQ(table().handlerCount(), 10u);
}

TEST(Router, CaseHelpers) {
  EXPECT_TRUE(web::equalsIgnoreCase("Bearer", "bEARER"));
  EXPECT_FALSE(web::equalsIgnoreCase("Bearer", "Bearer "));
  EXPECT_TRUE(web::startsWithIgnoreCase("/API/Teams/x", "/api/teams"));
  // A text shorter than the prefix is no match, even where all its letters agree.
  EXPECT_FALSE(web::startsWithIgnoreCase("/api", "/api/teams"));
  EXPECT_EQ(base::toLower("AbC-1"), "abc-1");
}

}  // namespace
