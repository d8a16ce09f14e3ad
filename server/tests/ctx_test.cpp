// Ctx as handlers see it: headers, query values, forms, body binding and answers.

#include "web/ctx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "models/records.h"  // codec templates need Subtask complete
#include "temp_dir.h"

namespace web {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

Ctx withHeaders(std::vector<Header> headers) {
  Ctx c;
  c.req.headers = std::move(headers);
  return c;
}

Ctx withBody(std::string contentType, std::string body) {
  Ctx c = withHeaders({{"Content-Type", std::move(contentType)}});
  c.req.body = std::move(body);
  return c;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A scratch folder removed after each test.
using testing_tmp::TempDir;

TEST(Ctx, HeadersIgnoreLetterCaseAndTakeTheFirst) {
  Ctx c = withHeaders({{"X-Token", "one"}, {"x-token", "two"}, {"Empty", ""}});
  EXPECT_EQ(c.header("x-TOKEN"), "one");
  EXPECT_EQ(c.header("Missing"), "");
  EXPECT_EQ(c.header("empty"), "");
  EXPECT_EQ(c.header("X-Toke"), "");
}

TEST(Ctx, QueryValues) {
  Ctx c;
  c.req.query = "a=1&b=x%20y&c=+&flag&name=&bad=%zz&bad=ok&A=upper&a=second&%zz=1&q=a%2Bb+c";
  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a", "1"},          {"b", "x y"},   {"c", " "},
      {"flag", ""},        {"name", ""},   {"bad", "ok"},
      {"A", "upper"},      {"q", "a+b c"}, {"missing", std::nullopt},
      {"B", std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.queryValue(k.name), k.want) << k.name;
    EXPECT_EQ(c.query(k.name), k.want.value_or("")) << k.name;
  }
}

TEST(Ctx, ParamsAndLocals) {
  Ctx c;
  c.params = {{"teamId", "abc"}, {"userId", "def"}};
  c.setLocal("user_id", "42");
  c.setLocal("user_id", "43");
  EXPECT_EQ(c.param("teamId"), "abc");
  EXPECT_EQ(c.param("userId"), "def");
  EXPECT_EQ(c.param("teamid"), "");
  EXPECT_EQ(c.local("user_id"), "43");
  EXPECT_EQ(c.local("user_email"), "");
}

TEST(Ctx, JsonAnswers) {
  Ctx c;
  c.error(400, "Invalid \"id\"");
  EXPECT_EQ(c.res.status, 400);
  EXPECT_EQ(c.res.contentType, "application/json");
  EXPECT_EQ(c.res.body, R"({"error":"Invalid \"id\""})");
  EXPECT_TRUE(c.answered);
  EXPECT_EQ(c.errorText(), "");

  Ctx m;
  m.message(200, "Logged out successfully");
  EXPECT_EQ(m.res.status, 200);
  EXPECT_EQ(m.res.body, R"({"message":"Logged out successfully"})");

  Ctx j;
  j.json(201, "[]");
  EXPECT_EQ(j.res.status, 201);
  EXPECT_EQ(j.res.contentType, "application/json");
  EXPECT_EQ(j.res.body, "[]");
  EXPECT_TRUE(j.answered);
}

TEST(Ctx, FailIsPlainTextAndTheLoggedError) {
  Ctx c;
  c.fail(405, "Method Not Allowed");
  EXPECT_EQ(c.res.status, 405);
  EXPECT_EQ(c.res.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(c.res.body, "Method Not Allowed");
  EXPECT_EQ(c.errorText(), "Method Not Allowed");
  EXPECT_TRUE(c.answered);
}

TEST(Ctx, SetHeaderReplacesByNameInAnyCase) {
  Ctx c;
  c.setHeader("Vary", "Origin");
  c.setHeader("Allow", "GET");
  c.setHeader("vary", "Accept");
  ASSERT_EQ(c.res.headers.size(), 2u);
  EXPECT_EQ(c.res.headers[0].name, "vary");
  EXPECT_EQ(c.res.headers[0].value, "Accept");
  EXPECT_EQ(c.res.headers[1].value, "GET");
  c.setHeader("content-type", "text/csv");
  EXPECT_EQ(c.res.contentType, "text/csv");
  EXPECT_EQ(c.res.headers.size(), 2u);
}

using SendFile = TempDir;

TEST_F(SendFile, SendsARegularFileWithItsType) {
  const std::string bytes = "\x89PNG\r\n\0data"s;
  std::ofstream(dir_ / "avatar.PNG", std::ios::binary) << bytes;
  Ctx c;
  c.setHeader("Cache-Control", "public, max-age=3600");
  ASSERT_TRUE(c.sendFile(base::Beneath(dir_), (dir_ / "avatar.PNG").string()));
  EXPECT_EQ(c.res.status, 200);
  EXPECT_EQ(c.res.contentType, "image/png");
  // The bytes go from the file itself, never through memory.
  EXPECT_EQ(c.res.body, "");
  ASSERT_TRUE(c.res.file.open());
  ASSERT_EQ(c.res.file.length(), static_cast<int64_t>(bytes.size()));
  std::string sent(bytes.size(), '\0');
  EXPECT_EQ(::pread(c.res.file.fd(), sent.data(), sent.size(), c.res.file.offset()),
            static_cast<ssize_t>(bytes.size()));
  EXPECT_EQ(sent, bytes);
  EXPECT_TRUE(c.answered);
  ASSERT_EQ(c.res.headers.size(), 1u);

  Ctx s;
  s.res.status = 404;
  std::ofstream(dir_ / "index.html") << "<html></html>";
  ASSERT_TRUE(s.sendFile(base::Beneath(dir_), (dir_ / "index.html").string()));
  EXPECT_EQ(s.res.status, 404);
  EXPECT_EQ(s.res.contentType, "text/html; charset=utf-8");
}

TEST_F(SendFile, RefusesWhatIsNoReadableRegularFile) {
  fs::create_directories(dir_ / "folder.png");
  ASSERT_EQ(::mkfifo((dir_ / "pipe.txt").c_str(), 0644), 0);
  for (const auto& p : {dir_ / "missing.png", dir_ / "folder.png", dir_ / "pipe.txt"}) {
    Ctx c;
    c.res.status = 201;
    EXPECT_FALSE(c.sendFile(base::Beneath(dir_), p.string())) << p;
    EXPECT_FALSE(c.answered) << p;
    EXPECT_EQ(c.res.status, 201) << p;
    EXPECT_EQ(c.res.body, "") << p;
    EXPECT_EQ(c.res.contentType, "") << p;
  }
}

using SaveTo = TempDir;

TEST_F(SaveTo, WritesAndReplaces) {
  const auto path = dir_ / "upload.bin";
  std::ofstream(path) << "an older and much longer content";
  UploadedFile f{"file", "a.bin", "", "new\0bytes\r\n"s};
  EXPECT_EQ(f.saveTo(base::Beneath(dir_), path.string()), "");
  EXPECT_EQ(readFile(path), f.data);

  auto bad = dir_ / "no" / "such" / "x.bin";
  EXPECT_EQ(f.saveTo(base::Beneath(dir_), bad.string()),
            "open " + bad.string() + ": no such file or directory");
}

TEST_F(SaveTo, SaveToNewNeverReplaces) {
  const auto path = dir_ / "report.pdf";
  UploadedFile first{"file", "report.pdf", "", "first"};
  UploadedFile second{"file", "report.pdf", "", "second"};
  bool existed = true;
  EXPECT_EQ(first.saveToNew(base::Beneath(dir_), path.string(), &existed), "");
  EXPECT_FALSE(existed);
  EXPECT_NE(second.saveToNew(base::Beneath(dir_), path.string(), &existed), "");
  EXPECT_TRUE(existed);
  EXPECT_EQ(readFile(path), "first");
  EXPECT_NE(second.saveToNew(base::Beneath(dir_), (dir_ / "missing" / "x").string(), &existed), "");
  EXPECT_FALSE(existed);
}

const std::string kMultipart =
    "--b1\r\n"
    "Content-Disposition: form-data; name=\"parent_id\"\r\n\r\n"
    "0123456789abcdef01234567\r\n"
    "--b1\r\n"
    "Content-Disposition: form-data; name=\"files\"; filename=\"other.txt\"\r\n\r\n"
    "not this one\r\n"
    "--b1\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"Photo.PNG\"\r\n"
    "Content-Type: image/png\r\n\r\n"
    "PNGDATA\r\n"
    "--b1\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"second.png\"\r\n\r\n"
    "SECOND\r\n"
    "--b1--\r\n";

TEST(Ctx, MultipartForms) {
  Ctx c = withBody("multipart/form-data; boundary=b1", kMultipart);
  const UploadedFile* f = c.formFile("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filename, "Photo.PNG");
  EXPECT_EQ(f->contentType, "image/png");
  EXPECT_EQ(f->data, "PNGDATA");
  EXPECT_EQ(f->size(), 7);
  EXPECT_EQ(c.formFile("File"), nullptr);
  EXPECT_EQ(c.formFile("parent_id"), nullptr);
  EXPECT_EQ(c.formValue("parent_id"), "0123456789abcdef01234567");
  EXPECT_EQ(c.formValue("file"), std::nullopt);
}

TEST(Ctx, FormsThatCannotBeRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"multipart/form-data", kMultipart},                  // no boundary
      {"multipart/form-data; boundary=other", kMultipart},  // wrong boundary
      {"multipart/form-data; boundary=b1", kMultipart.substr(0, kMultipart.size() - 4)},
      {"application/json", R"({"file":"x"})"},
      {"", kMultipart},
  };
  for (const auto& [type, body] : cases) {
    Ctx c = withBody(type, body);
    EXPECT_EQ(c.formFile("file"), nullptr) << type;
    EXPECT_EQ(c.formValue("parent_id"), std::nullopt) << type;
  }
}

TEST(Ctx, UrlEncodedForms) {
  Ctx c = withBody("application/x-www-form-urlencoded", "parent_id=abc&name=J%C3%BCrgen+M&name=2");
  EXPECT_EQ(c.formValue("name"), "J\xc3\xbcrgen M");
  EXPECT_EQ(c.formValue("parent_id"), "abc");
  EXPECT_EQ(c.formFile("name"), nullptr);

  Ctx bad = withBody("application/x-www-form-urlencoded", "a=1&b=%zz");
  EXPECT_EQ(bad.formValue("a"), std::nullopt);
}

// A request body in the shape handlers declare them.
struct Body {
  std::string Name;
  int64_t Count = 0;
  std::optional<std::vector<std::string>> Tags;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&Body::Name, "name"),
        models::bodyField(&Body::Count, "count"),
        models::bodyField(&Body::Tags, "tags"),
    };
    return t;
  }
};

TEST(Ctx, BindReadsEveryBodyKind) {
  const std::string multipart =
      "--zz\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nAnn\r\n"
      "--zz\r\nContent-Disposition: form-data; name=\"count\"\r\n\r\n3\r\n"
      "--zz\r\nContent-Disposition: form-data; name=\"tags\"\r\n\r\nx\r\n"
      "--zz\r\nContent-Disposition: form-data; name=\"tags\"\r\n\r\ny\r\n"
      "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\nF\r\n"
      "--zz--\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"application/json; charset=utf-8", R"({"NAME":"Ann","count":3,"tags":["x","y"],"extra":1})"},
      {"application/x-www-form-urlencoded", "name=Ann&count=3&tags=x&tags=y&extra=1"},
      {"multipart/form-data; boundary=zz", multipart},
      {"application/xml",
       "<body><name>Ann</name><count>3</count><tags>x</tags><tags>y</tags></body>"},
  };
  for (const auto& [type, body] : cases) {
    Ctx c = withBody(type, body);
    Body b;
    ASSERT_TRUE(c.bind(b)) << type;
    EXPECT_EQ(b.Name, "Ann") << type;
    EXPECT_EQ(b.Count, 3) << type;
    EXPECT_EQ(b.Tags, (std::vector<std::string>{"x", "y"})) << type;
  }
}

TEST(Ctx, BindFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"text/plain", R"({"name":"Ann"})"},
      {"", R"({"name":"Ann"})"},
      {"application/json", R"({"name":)"},
      {"application/json", R"({"count":"three"})"},
      {"application/x-www-form-urlencoded", "name=%zz"},
      {"application/x-www-form-urlencoded", "count=three"},
      {"multipart/form-data", "--zz--\r\n"},
      {"multipart/form-data; boundary=zz", "--zz\r\n"},
      {"text/xml", "<body><name>Ann</name>"},
  };
  for (const auto& [type, body] : cases) {
    Ctx c = withBody(type, body);
    Body b;
    EXPECT_FALSE(c.bind(b)) << type << " " << body;
  }
}

}  // namespace
}  // namespace web
