// The pure pieces of the HTTP front and start-up: the pipeline's early stages on a
// Ctx, the access-log line, durations, ".env" parsing and the banner.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "api/banner.h"
#include "api/dotenv.h"
#include "web/access_log.h"
#include "web/app.h"
#include "web/ctx.h"

namespace {

using namespace std::chrono_literals;

// As a guard, its 401 shows that it ran. The noRoute tests register it as a route's handler merely
// to have one: they expect 405 or 404, so a 401 there would mean that the handler was called.
void guardRefusing(web::Ctx& ctx) {
  ctx.error(401, "refused");
}

// The address is fixed because the access-log tests expect it in their lines. The response stays
// at its defaults, which the log test relies on for status 200.
web::Ctx request(std::string method, std::string path, std::vector<web::Header> headers = {}) {
  web::Ctx ctx;
  ctx.req.method = std::move(method);
  ctx.req.path = std::move(path);
  ctx.req.headers = std::move(headers);
  ctx.req.remoteIp = "10.0.0.7";
  return ctx;
}

// Headers of the same name are joined with ", " in the order they were set, so the tests don't
// depend on whether Vary is one header or several. A missing header gives "", which is how a test
// states that there is no Allow.
std::string headerOf(const web::Ctx& ctx, std::string_view name) {
  std::string out;
  for (const auto& h : ctx.res.headers) {
    if (web::equalsIgnoreCase(h.name, name)) out += (out.empty() ? "" : ", ") + h.value;
  }
  return out;
}

// Browsers send a preflight without credentials, so a guard that ran first would refuse it and the
// real request would never follow. The guard here refuses everything, so a 204 proves that the
// preflight was answered before it.
TEST(Front, PreflightIsAnsweredBeforeTheGuard) {
  web::App app("test");
  app.group("/api/teams", guardRefusing);
  auto ctx = request("OPTIONS", "/api/teams",
                     {{"Origin", "http://a"}, {"Access-Control-Request-Method", "PUT"}});
  app.front(ctx);
  ASSERT_TRUE(ctx.answered);
  EXPECT_EQ(ctx.res.status, 204);
  EXPECT_EQ(headerOf(ctx, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(headerOf(ctx, "Access-Control-Allow-Methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
  EXPECT_EQ(headerOf(ctx, "Access-Control-Allow-Headers"),
            "Origin,Content-Type,Accept,Authorization");
  EXPECT_EQ(headerOf(ctx, "Vary"),
            "Access-Control-Request-Method, Access-Control-Request-Headers, Origin");
}

// The prefix covers the path itself, a trailing slash and deeper paths, in any letter case.
TEST(Front, GuardRunsForEveryPathUnderItsPrefix) {
  web::App app("test");
  app.group("/api/teams", guardRefusing);
  for (const char* path : {"/api/teams", "/API/TEAMS/x/y", "/api/teams/"}) {
    auto ctx = request("GET", path);
    app.front(ctx);
    EXPECT_TRUE(ctx.answered) << path;
    EXPECT_EQ(ctx.res.status, 401) << path;
  }
  // A path outside the prefix must leave front unanswered, which leaves it open for a route to
  // answer.
  auto ctx = request("GET", "/api/health");
  app.front(ctx);
  EXPECT_FALSE(ctx.answered);
}

// A plain GET under /ws is answered in front with 426, and the same text is kept as the error
// text.
TEST(Front, UpgradeCheckOnWsPaths) {
  web::App app("test");
  auto plain = request("GET", "/ws/team/x/chat");
  app.front(plain);
  EXPECT_EQ(plain.res.status, 426);
  EXPECT_EQ(plain.res.body, "Upgrade Required");
  EXPECT_EQ(plain.errorText(), "Upgrade Required");

  // Connection is a list, so Upgrade has to be found beside keep-alive, and "WebSocket" has to
  // match in any case. Unanswered means that the request may go on.
  auto upgrade = request("GET", "/ws/team/x/chat",
                         {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "WebSocket"}});
  app.front(upgrade);
  EXPECT_FALSE(upgrade.answered);
}

// The only route is a GET, yet Allow lists HEAD too, because a GET route also counts for HEAD.
TEST(Front, NoRouteGives405WithAllow) {
  web::App app("test");
  app.router().add("GET", "/*", {guardRefusing});
  auto ctx = request("DELETE", "/anything");
  app.noRoute(ctx);
  EXPECT_EQ(ctx.res.status, 405);
  EXPECT_EQ(headerOf(ctx, "Allow"), "GET, HEAD");
  EXPECT_EQ(ctx.res.body, "Method Not Allowed");
}

// Under /api the catch-all routes serve nothing: a method without a route of the
// API's own is 405 with the API's methods only, and a path the API has no route
// for is a JSON 404 whatever the method. Elsewhere the catch-all's GET still counts.
TEST(Front, NoRouteUnderTheApiCountsTheApisRoutesOnly) {
  web::App app("test");
  app.router().add("POST", "/api/auth/login", {guardRefusing});
  app.router().add("GET", "/*", {guardRefusing});
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
    const char* body;
  };
  // GET on the login path matches the catch-all, but only the API's POST is listed. The second row
  // shows that letter case and a trailing slash don't matter. The edge of the rule is fixed here
  // as well: /apix is answered like an unknown API path, while bare /api falls to the catch-all
  // and gets its GET, HEAD.
  const Case cases[] = {
      {"GET", "/api/auth/login", 405, "POST", "Method Not Allowed"},
      {"OPTIONS", "/api/Auth/Login/", 405, "POST", "Method Not Allowed"},
      {"POST", "/api/no/such", 404, "", R"({"error":"Not Found"})"},
      {"GET", "/apix", 404, "", R"({"error":"Not Found"})"},
      {"PUT", "/teams/1", 405, "GET, HEAD", "Method Not Allowed"},
      {"PUT", "/api", 405, "GET, HEAD", "Method Not Allowed"},
  };
  for (const Case& c : cases) {
    auto ctx = request(c.method, c.path);
    app.noRoute(ctx);
    EXPECT_EQ(ctx.res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(headerOf(ctx, "Allow"), c.allow) << c.method << " " << c.path;
    EXPECT_EQ(ctx.res.body, c.body) << c.method << " " << c.path;
  }
}

// The duration is right-aligned to 13 characters: "1.234567ms" has 10 and gets 3 blanks of
// padding, "850ns" has 5 and gets 8. The path is logged in the case it was sent, and the line ends
// with the error text.
TEST(AccessLog, LineLayout) {
  auto ctx = request("POST", "/api/Health");
  ctx.fail(405, "Method Not Allowed");
  const std::string plain = web::AccessLog(false).format(ctx, 1234567ns);
  EXPECT_TRUE(std::regex_match(
      plain,
      std::regex(
          R"(\d\d:\d\d:\d\d \| 405 \|    1\.234567ms \| 10\.0\.0\.7 \| POST \| /api/Health \| Method Not Allowed\n)")))
      << plain;

  // With no error the last column is "-", so the number of columns stays the same.
  auto ok = request("GET", "/x");
  const std::string fine = web::AccessLog(false).format(ok, 850ns);
  EXPECT_NE(fine.find("| 200 |         850ns | 10.0.0.7 | GET | /x | -\n"), std::string::npos)
      << fine;

  // Each coloured piece ends with its own reset, so the colour doesn't run into the next column.
  const std::string coloured = web::AccessLog(true).format(ctx, 1ms);
  EXPECT_NE(coloured.find("\x1b[33m405\x1b[0m"), std::string::npos);  // 4xx in yellow
  EXPECT_NE(coloured.find("\x1b[32mPOST\x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[31mMethod Not Allowed\x1b[0m"), std::string::npos);
}

// These are plain, case-sensitive prefix tests: "/_apple" is skipped because it begins with
// "/_app", while "/fonts" is logged because the rule needs the slash after it.
TEST(AccessLog, SkipRule) {
  EXPECT_TRUE(web::AccessLog::skipped("/_app/x.js"));
  EXPECT_TRUE(web::AccessLog::skipped("/_apple"));
  EXPECT_TRUE(web::AccessLog::skipped("/favicon.ico"));
  EXPECT_TRUE(web::AccessLog::skipped("/fonts/a.woff2"));
  EXPECT_FALSE(web::AccessLog::skipped("/fonts"));
  EXPECT_FALSE(web::AccessLog::skipped("/Favicon.ico"));
  EXPECT_FALSE(web::AccessLog::skipped("/api/health"));
}

// Below a second the unit is ns, µs or ms by size; from a second on it is hours, minutes and
// seconds. Trailing zeros of a fraction are dropped. 3723.5 s is 3600 + 120 + 3.5, so "1h2m3.5s".
TEST(AccessLog, DurationsReadLikeGo) {
  // The bytes C2 B5 are the micro sign in UTF-8, spelled out so that the expected text doesn't
  // depend on the source file's encoding.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1000ns, "1\xC2\xB5s"},
      {12500ns, "12.5\xC2\xB5s"},
      {1234567ns, "1.234567ms"},
      {2ms, "2ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {3723s + 500ms, "1h2m3.5s"},
      {-1500ns, "-1.5\xC2\xB5s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(web::formatDuration(d), text);
}

// Quoting decides how a value is read: single quotes keep it as it stands, # included, and double
// quotes turn \n and \" into the characters meant. An unquoted value loses its trailing comment
// and the blanks before it, and a CRLF line leaves no \r behind.
TEST(DotEnv, ParsesTheCommonForms) {
  auto e = api::parseDotEnv(
      "# comment\n"
      "\n"
      "PORT=9000\n"
      "export JWT_SECRET = 'single # not a comment'\n"
      "QUOTED=\"a\\nb \\\"c\\\"\"\n"
      "PLAIN = spaced value # trailing comment\n"
      "EMPTY=\n"
      "WINDOWS=crlf\r\n");
  ASSERT_TRUE(e);
  const api::EnvEntries want = {
      {"PORT", "9000"},
      {"JWT_SECRET", "single # not a comment"},
      {"QUOTED", "a\nb \"c\""},
      {"PLAIN", "spaced value"},
      {"EMPTY", ""},
      {"WINDOWS", "crlf"},
  };
  EXPECT_EQ(*e, want);
}

// The good line in front shows that one bad line voids the whole result instead of leaving the
// entries read so far. The bad lines are one without "=", an empty name, an unclosed quote, a
// blank in the name and text after a closing quote.
TEST(DotEnv, MalformedFilesAreRefusedWhole) {
  for (const char* text :
       {"JUST A LINE\n", "=value\n", "KEY='unclosed\n", "BAD KEY=1\n", "K=\"x\" trailing\n"}) {
    EXPECT_FALSE(api::parseDotEnv(std::string("GOOD=1\n") + text)) << text;
  }
}

TEST(DotEnv, OnlyARegularFileIsLoaded) {
  // mkdtemp writes the name it made over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/dotenv_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A folder and a pipe under the name cannot be read as a file: both count as no
  // file (the pipe must not block start-up waiting for a writer).
  EXPECT_FALSE(api::loadDotEnv(dir + "/missing"));
  ASSERT_EQ(::mkdir((dir + "/folder").c_str(), 0755), 0);
  EXPECT_FALSE(api::loadDotEnv(dir + "/folder"));
  ASSERT_EQ(::mkfifo((dir + "/pipe").c_str(), 0644), 0);
  EXPECT_FALSE(api::loadDotEnv(dir + "/pipe"));
  {
    // The inner block closes the stream, which flushes the line to disk before loadDotEnv opens
    // the file.
    std::ofstream f(dir + "/file");
    f << "DOTENV_TEST_ONLY_REGULAR=yes\n";
  }
  ::unsetenv("DOTENV_TEST_ONLY_REGULAR");
  // The variable was unset just before, so "yes" can only come from the file. It is unset again
  // afterwards because the environment is shared by every test in this process.
  EXPECT_TRUE(api::loadDotEnv(dir + "/file"));
  EXPECT_STREQ(std::getenv("DOTENV_TEST_ONLY_REGULAR"), "yes");
  ::unsetenv("DOTENV_TEST_ONLY_REGULAR");
  std::filesystem::remove_all(dir);
}

// Setting each line only where the variable is still missing would keep "first", and overwriting
// each time would lose "environment". The loader must therefore tell what was set before the load
// from what the file itself has set.
TEST(DotEnv, ALaterLineOfTheFileWinsButNeverOverTheEnvironment) {
  char tmpl[] = "/tmp/dotenv_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    std::ofstream f(dir + "/.env");
    f << "DOTENV_TEST_REPEATED=first\nDOTENV_TEST_PRESET=file\nDOTENV_TEST_REPEATED=second\n";
  }
  ::unsetenv("DOTENV_TEST_REPEATED");
  ::setenv("DOTENV_TEST_PRESET", "environment", 1);
  EXPECT_TRUE(api::loadDotEnv(dir + "/.env"));
  EXPECT_STREQ(std::getenv("DOTENV_TEST_REPEATED"), "second");
  EXPECT_STREQ(std::getenv("DOTENV_TEST_PRESET"), "environment");
  ::unsetenv("DOTENV_TEST_REPEATED");
  ::unsetenv("DOTENV_TEST_PRESET");
  std::filesystem::remove_all(dir);
}

// Only pieces of the text are looked for, so the layout is free to change. Neither 42 nor 1234
// occurs in the other or in the port, so each search stands for its own argument.
TEST(Banner, NamesTheApplicationAndAddress) {
  const std::string b = api::bannerText("VOKT API", "0.0.0.0", 8080, 42, 1234);
  EXPECT_NE(b.find("VOKT API"), std::string::npos);
  EXPECT_NE(b.find("http://0.0.0.0:8080"), std::string::npos);
  EXPECT_NE(b.find("Handlers"), std::string::npos);
  EXPECT_NE(b.find("42"), std::string::npos);
  EXPECT_NE(b.find("1234"), std::string::npos);
}

}  // namespace
