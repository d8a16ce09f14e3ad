// Downloads and stored names of the file areas: byte ranges, Content-Disposition,
// Ctx::sendDownload, the candidates of a stored name and the stored path check.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "handlers/files.h"
#include "handlers/storage.h"
#include "models/records.h"  // codec templates need Subtask complete
#include "temp_dir.h"
#include "web/ctx.h"
#include "web/parsing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using web::ByteRange;

// --- byte ranges ----------------------------------------------------------------

TEST(ByteRange, Table) {
  // The largest int64_t serves as a range end in the last case: it still parses as a number and
  // has to be clamped to the last byte, 9, without an overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string header;
    int64_t size;
    ByteRange::Kind kind;
    // Both positions count from zero and are inclusive. They stay 0 in the cases that are not
    // kPartial, where they are not compared.
    int64_t first = 0;
    int64_t last = 0;
  };
  // An open end becomes size - 1, so "bytes=100-" of 1000 gives 100 to 999. A suffix counts back
  // from the size: -10 starts at 1000 - 10 = 990, and -5000 is clamped to start at 0 but stays
  // kPartial. Digits too many for int64_t still count as a huge number: as an end they are clamped
  // to 999, as a start they lie past the file and give kUnsatisfiable. A file of size 0 gives
  // kWhole for both forms.
  const std::vector<Case> cases = {
      {"bytes=0-99", 1000, ByteRange::kPartial, 0, 99},
      {"bytes=100-", 1000, ByteRange::kPartial, 100, 999},
      {"bytes=-10", 1000, ByteRange::kPartial, 990, 999},
      {"bytes=-5000", 1000, ByteRange::kPartial, 0, 999},
      {"bytes=0-5000", 1000, ByteRange::kPartial, 0, 999},
      {"bytes=999-999", 1000, ByteRange::kPartial, 999, 999},
      {"Bytes=1-2", 1000, ByteRange::kPartial, 1, 2},
      {"  bytes=1-2  ", 1000, ByteRange::kPartial, 1, 2},
      {"bytes= 1-2 ,", 1000, ByteRange::kPartial, 1, 2},
      {"bytes=,,1-2", 1000, ByteRange::kPartial, 1, 2},
      {"bytes=5-99999999999999999999999999", 1000, ByteRange::kPartial, 5, 999},
      {"bytes=1000-", 1000, ByteRange::kUnsatisfiable},
      {"bytes=1000-2000", 1000, ByteRange::kUnsatisfiable},
      {"bytes=99999999999999999999999999-", 1000, ByteRange::kUnsatisfiable},
      {"bytes=-0", 1000, ByteRange::kUnsatisfiable},
      // Whole: nothing usable.
      {"", 1000, ByteRange::kWhole},
      {"bytes=", 1000, ByteRange::kWhole},
      {"bytes=,", 1000, ByteRange::kWhole},
      {"bytes=0-1,5-6", 1000, ByteRange::kWhole},
      {"bytes=5-1", 1000, ByteRange::kWhole},
      {"bytes=a-1", 1000, ByteRange::kWhole},
      {"bytes=1-b", 1000, ByteRange::kWhole},
      {"bytes=1-2-3", 1000, ByteRange::kWhole},
      {"bytes=-", 1000, ByteRange::kWhole},
      {"bytes=--5", 1000, ByteRange::kWhole},
      {"bytes=+1-2", 1000, ByteRange::kWhole},
      {"bytes=1 -2", 1000, ByteRange::kWhole},
      {"bytes=7", 1000, ByteRange::kWhole},
      {"bytes 0-1", 1000, ByteRange::kWhole},
      {"bytes = 0-1", 1000, ByteRange::kWhole},
      {"items=0-1", 1000, ByteRange::kWhole},
      {"bytes=0-", 0, ByteRange::kWhole},
      {"bytes=-5", 0, ByteRange::kWhole},
      {"bytes=0-" + std::to_string(kMax), 10, ByteRange::kPartial, 0, 9},
  };
  for (const auto& c : cases) {
    const ByteRange got = web::byteRange(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << c.header << " / " << c.size;
    // Positions carry meaning only for a partial range, so the other kinds are checked by kind
    // alone.
    if (c.kind == ByteRange::kPartial) {
      EXPECT_EQ(got.first, c.first) << c.header;
      EXPECT_EQ(got.last, c.last) << c.header;
    }
  }
}

// --- Content-Disposition ------------------------------------------------------------

TEST(ContentDisposition, Table) {
  struct Case {
    std::string name;
    std::string want;
  };
  // The extended parameter appears only when the plain one can't carry the name unchanged: a
  // quote, a backslash, a control byte or a byte beyond ASCII. A lone percent sign doesn't bring
  // it in, but once it is there the sign is encoded as %25.
  const std::vector<Case> cases = {
      {"report.pdf", R"(attachment; filename="report.pdf")"},
      {"semi;colon, comma=x.txt", R"(attachment; filename="semi;colon, comma=x.txt")"},
      {"", R"(attachment; filename="")"},
      {R"(say "hi".txt)",
       R"(attachment; filename="say \"hi\".txt"; filename*=UTF-8''say%20%22hi%22.txt)"},
      {R"(a\b)", R"(attachment; filename="a\\b"; filename*=UTF-8''a%5Cb)"},
      // Beyond ASCII: one '_' per character in the plain parameter, the exact bytes
      // in the extended one.
      {"r\xc3\xa9sum\xc3\xa9.pdf",
       "attachment; filename=\"r_sum_.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf"},
      {"\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x89.txt",
       "attachment; filename=\"__ _.txt\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC%20%F0%9F%8E%89.txt"},
      // Bytes that are no whole character: each stray one is a '_' of its own, a
      // lead byte cut short takes only the continuation bytes there are.
      {"a\x80\x80"
       "b\xe6\x97.c\xff",
       "attachment; filename=\"a__b_.c_\"; filename*=UTF-8''a%80%80b%E6%97.c%FF"},
      {"a\r\nSet-Cookie: x\r\n.txt",
       "attachment; filename=\"a__Set-Cookie: x__.txt\"; "
       "filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%0D%0A.txt"},
      {"nul\0tab\t\x7f"s, "attachment; filename=\"nul_tab__\"; filename*=UTF-8''nul%00tab%09%7F"},
      {"100% !#$&+-.^_`|~'*().txt", "attachment; filename=\"100% !#$&+-.^_`|~'*().txt\""},
      // Beyond ASCII: every byte but the attr-chars is percent-encoded.
      {"\xc3\xa9 100%'*()!#$&+-.^_`|~",
       "attachment; filename=\"_ 100%'*()!#$&+-.^_`|~\"; "
       "filename*=UTF-8''%C3%A9%20100%25%27%2A%28%29!#$&+-.^_`|~"},
  };
  for (const auto& c : cases) {
    const std::string got = web::contentDisposition(c.name);
    EXPECT_EQ(got, c.want) << c.name;
    // Checked on the whole header, apart from the expected text: a CR or LF taken over from the
    // name would end the header line and let the rest of the name pass as another header.
    for (char ch : got) {
      const auto u = static_cast<unsigned char>(ch);
      EXPECT_FALSE(u < 0x20 || u >= 0x7f) << "control or non-ASCII byte in " << got;
    }
  }
}

// --- sendDownload ---------------------------------------------------------------------

class SendDownload : public testing_tmp::TempDir {
 protected:
  void SetUp() override {
    // The base class goes first, since the next line writes into dir_.
    TempDir::SetUp();
    // Each of the ten digits equals its own offset, so the bytes read back show which range was
    // served. The name on disk differs from the names passed to sendDownload, which shows that
    // Content-Disposition comes from the argument and not from the path.
    std::ofstream(dir_ / "report (2).pdf", std::ios::binary) << "0123456789";
  }

  web::Ctx get(std::vector<web::Header> headers, std::string method = "GET") {
    web::Ctx c;
    c.req.method = std::move(method);
    c.req.headers = std::move(headers);
    return c;
  }
  std::string path() const { return (dir_ / "report (2).pdf").string(); }
  // The bytes a file body names.
  static std::string bodyOf(const web::Ctx& c) {
    // The buffer has the announced length, so a file body that claims more bytes than the file
    // holds shows up as a short read. pread takes the offset explicitly and leaves the
    // descriptor's position alone. The check is an EXPECT because gtest's ASSERT macros only work
    // in functions that return void.
    std::string out(static_cast<size_t>(c.res.file.length()), '\0');
    EXPECT_EQ(::pread(c.res.file.fd(), out.data(), out.size(), c.res.file.offset()),
              static_cast<ssize_t>(out.size()));
    return out;
  }
};

TEST_F(SendDownload, WholeFile) {
  // The client offers gzip, yet the file has to go out as it is: the exact header list below
  // leaves no room for a Content-Encoding.
  web::Ctx c = get({{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(c.sendDownload(base::Beneath(dir_), path(), "report.pdf"));
  EXPECT_TRUE(c.answered);
  EXPECT_EQ(c.res.status, 200);
  EXPECT_EQ(c.res.contentType, "application/pdf");
  // The content travels as a descriptor in res.file, so the string body stays empty.
  EXPECT_EQ(c.res.body, "");
  ASSERT_TRUE(c.res.file.open());
  EXPECT_EQ(bodyOf(c), "0123456789");
  // Copied into pairs to compare the full list at once, order included. An extra header, such as a
  // Content-Range on a whole file, fails the test.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& h : c.res.headers) headers.emplace_back(h.name, h.value);
  EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                         {"Accept-Ranges", "bytes"},
                         {"Content-Disposition", R"(attachment; filename="report.pdf")"},
                     }));
}

TEST_F(SendDownload, OneRange) {
  // Both ends are inclusive, so 2-4 is three bytes. The number after the slash in Content-Range is
  // the size of the full file, 10, not the length of the part.
  web::Ctx c = get({{"Range", "bytes=2-4"}});
  ASSERT_TRUE(c.sendDownload(base::Beneath(dir_), path(), "report.pdf"));
  EXPECT_EQ(c.res.status, 206);
  EXPECT_EQ(bodyOf(c), "234");
  // Without this flag the loop would pass silently when the header is absent.
  bool found = false;
  for (const auto& h : c.res.headers) {
    if (h.name == "Content-Range") {
      EXPECT_EQ(h.value, "bytes 2-4/10");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(SendDownload, UnsatisfiableRange) {
  // Offset 10 is the first one past the last byte, 9. sendDownload still returns true, because the
  // 416 is itself a complete answer; it carries the size but no file.
  web::Ctx c = get({{"Range", "bytes=10-"}});
  ASSERT_TRUE(c.sendDownload(base::Beneath(dir_), path(), "report.pdf"));
  EXPECT_EQ(c.res.status, 416);
  EXPECT_FALSE(c.res.file.open());
  bool found = false;
  for (const auto& h : c.res.headers) {
    if (h.name == "Content-Range") {
      EXPECT_EQ(h.value, "bytes */10");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(SendDownload, RangesOnlyForUnconditionalGets) {
  // With If-Range present the range is ignored and the whole file is sent with 200, whatever the
  // tag says.
  web::Ctx conditional = get({{"Range", "bytes=2-4"}, {"If-Range", "\"etag\""}});
  web::Ctx head = get({{"Range", "bytes=2-4"}}, "HEAD");
  // Pointers, because a braced list of Ctx values would hold const copies, while sendDownload
  // changes the context it is called on.
  for (web::Ctx* c : {&conditional, &head}) {
    ASSERT_TRUE(c->sendDownload(base::Beneath(dir_), path(), "r.pdf"));
    EXPECT_EQ(c->res.status, 200);
    EXPECT_EQ(c->res.file.offset(), 0);
    // This holds for HEAD too: the file body is set with its full length, as it is for a GET.
    EXPECT_EQ(c->res.file.length(), 10);
  }
}

TEST_F(SendDownload, RefusesWhatIsNoRegularFile) {
  fs::create_directories(dir_ / "folder");
  // No process writes to this pipe, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0644), 0);
  for (const auto& p : {dir_ / "missing", dir_ / "folder", dir_ / "pipe"}) {
    web::Ctx c = get({});
    EXPECT_FALSE(c.sendDownload(base::Beneath(dir_), p.string(), "x")) << p;
    // A false return leaves the response untouched, so the caller is still free to send an answer
    // of its own.
    EXPECT_FALSE(c.answered);
    EXPECT_TRUE(c.res.headers.empty());
  }
}

TEST(FileBody, MovesOwnershipAndCloses) {
  // A duplicate gives the test a real descriptor to lose without closing standard input itself.
  const int fd = ::dup(0);
  ASSERT_GE(fd, 0);
  {
    web::FileBody a(fd, 1, 2);
    web::FileBody b(std::move(a));
    // If the moved-from object kept the descriptor, both destructors would close the same number.
    EXPECT_FALSE(a.open());  // NOLINT: checking the moved-from state
    EXPECT_EQ(b.fd(), fd);
    web::FileBody c;
    // Move assignment is a separate path from the move constructor above and has to carry offset
    // and length along as well.
    c = std::move(b);
    EXPECT_EQ((c.fd()), fd);
    EXPECT_EQ(c.offset(), 1);
    EXPECT_EQ(c.length(), 2);
  }
  // fcntl fails on a closed descriptor. Nothing may open a file between the end of the block and
  // this line, as the freed number could be handed out again and hide the close.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed once, by the last owner
}

// --- stored names -----------------------------------------------------------------------

TEST(StoredNames, UploadNameIsTheLastPathElement) {
  EXPECT_EQ(handlers::uploadName("report.pdf"), "report.pdf");
  EXPECT_EQ(handlers::uploadName("a/b/c.txt"), "c.txt");
  EXPECT_EQ(handlers::uploadName("../../etc/passwd"), "passwd");
  // A trailing slash leaves an empty last element, and ".." passes through unchanged. Both are
  // dealt with later by firstCandidate, which starts them at 2.
  EXPECT_EQ(handlers::uploadName("dir/"), "");
  EXPECT_EQ(handlers::uploadName("x/.."), "..");
  // Only the forward slash separates elements; a backslash is an ordinary character of the name.
  EXPECT_EQ(handlers::uploadName("C:\\dir\\a.txt"), "C:\\dir\\a.txt");
}

TEST(StoredNames, Candidates) {
  struct Case {
    std::string name;
    // 1 stands for the name without a counter; from 2 on, " (n)" goes in front of the last dot.
    int64_t n;
    std::string want;
  };
  // The last dot splits the name even when it comes first: ".env" has an empty stem and becomes "
  // (2).env", and ".." splits into "." and ".", giving ". (2).". A NUL turns into '_' on either
  // side of the split. The s suffix keeps the bytes after the NUL in the literal.
  const std::vector<Case> cases = {
      {"report.pdf", 1, "report.pdf"},
      {"report.pdf", 2, "report (2).pdf"},
      {"report.pdf", 10, "report (10).pdf"},
      {"report.final.pdf", 2, "report.final (2).pdf"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"README", 2, "README (2)"},
      {".env", 2, " (2).env"},
      {".", 2, " (2)."},
      {"..", 2, ". (2)."},
      {"", 2, " (2)"},
      {"trailing.", 2, "trailing (2)."},
      {"a\0b.txt"s, 1, "a_b.txt"},
      {"a.t\0t"s, 3, "a (3).t_t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handlers::storedNameCandidate(c.name, c.n), c.want) << c.name << " " << c.n;
  }
  // Names longer than the disk allows keep their counter and extension.
  const std::string x300(300, 'x');
  const std::string e200 = [] {
    std::string e;
    for (int i = 0; i < 200; ++i) e += "\xc3\xa9";
    return e;
  }();
  // The stem gives way first: 251 + 4 for ".txt" makes 255 bytes, 247 + 4 + 4 with " (2)", 244 + 7
  // + 4 with " (1234)". An oversized extension, dot included, gets half of what the counter
  // leaves: 255 / 2 = 127 bytes, or (255 - 4) / 2 = 125 with " (2)".
  const std::vector<Case> longCases = {
      {x300 + ".txt", 1, std::string(251, 'x') + ".txt"},
      {x300 + ".txt", 2, std::string(247, 'x') + " (2).txt"},
      {x300 + ".txt", 1234, std::string(244, 'x') + " (1234).txt"},
      {x300, 3, std::string(251, 'x') + " (3)"},
      // Not cut inside a character: 125 two-byte letters, not 125 and a half.
      {e200 + ".pdf", 1, e200.substr(0, 250) + ".pdf"},
      // An "extension" of hundreds of bytes is cut too.
      {"a." + x300, 1, "a." + std::string(126, 'x')},
      {"." + x300, 2, " (2)." + std::string(124, 'x')},
  };
  for (const auto& c : longCases) {
    const std::string got = handlers::storedNameCandidate(c.name, c.n);
    EXPECT_EQ(got, c.want) << c.name.size() << " " << c.n;
    EXPECT_LE(got.size(), handlers::kMaxStoredName);
  }
  // The first counter whose candidate can be a file name. "." and ".." name directories and ""
  // names nothing, so these skip the plain form; "..." is an ordinary name.
  EXPECT_EQ(handlers::firstCandidate("report.pdf"), 1);
  EXPECT_EQ(handlers::firstCandidate(".env"), 1);
  EXPECT_EQ(handlers::firstCandidate("..."), 1);
  EXPECT_EQ(handlers::firstCandidate("."), 2);
  EXPECT_EQ(handlers::firstCandidate(".."), 2);
  EXPECT_EQ(handlers::firstCandidate(""), 2);
}

TEST(StoredPath, StaysUnderTheStorageRoot) {
  EXPECT_EQ(handlers::storedPath("teams/abc/files/report (2).pdf"),
            "../data/teams/abc/files/report (2).pdf");
  // Only elements that are exactly "." or ".." are refused, so three dots pass.
  EXPECT_EQ(handlers::storedPath("users/u/files/...").value_or(""), "../data/users/u/files/...");
  // The check goes by the elements of the text, not by where the path ends up: "users/x/.." would
  // stay under the root and is refused all the same. Empty elements, from a leading, doubled or
  // trailing slash, are refused too. So is a NUL, at which C file calls would cut the path short,
  // turning "a\0b" into "a".
  for (std::string bad : {""s, "/etc/passwd"s, "../x"s, "users/../../x"s, "users/./x"s, "users//x"s,
                          "users/x/"s, "users/x/.."s, "a\0b"s}) {
    EXPECT_FALSE(handlers::storedPath(bad).has_value()) << bad;
  }
}

}  // namespace
