// Team content pieces that need no store: the Markdown copy of a doc, the literal
// pattern of the month filter, the webhook toggle, and whole-file replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "handlers/docs.h"
#include "handlers/kit.h"
#include "handlers/storage.h"
#include "handlers/webhooks.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(DocMarkdown, TitleLineEmptyLineThenContentWithoutNewline) {
  struct Case {
    std::string title, content, copy;
  };
  const Case cases[] = {
      {"Plan", "a\nb", "# Plan\n\na\nb"},
      {"Plan", "", "# Plan\n\n"},
      {"T", "ends\n", "# T\n\nends\n"},
      {"{} %s", "%v {}", "# {} %s\n\n%v {}"},
      {"T", std::string("nul\0byte", 8), std::string("# T\n\nnul\0byte", 13)},
  };
  for (const auto& c : cases) {
    models::Doc doc;
    doc.Title = c.title;
    doc.Content = c.content;
    EXPECT_EQ(handlers::docMarkdown(doc), c.copy) << c.title;
  }
}

TEST(LiteralPattern, EscapesPunctuationAndNul) {
  struct Case {
    std::string text, pattern;
  };
  const Case cases[] = {
      {"2025-03", "2025\\-03"},
      {".^$*+?()[]{}|\\", "\\.\\^\\$\\*\\+\\?\\(\\)\\[\\]\\{\\}\\|\\\\"},
      {"a b\tc", "a b\tc"},  // letters, digits and blanks stay as they are
      {std::string("x\0y", 3), "x\\x00y"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // bytes beyond ASCII stay too
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(handlers::literalPattern(c.text), c.pattern) << c.text;
}

TEST(ToggledWebhookStatus, OnlyExactlyActiveBecomesInactive) {
  EXPECT_EQ(handlers::toggledWebhookStatus("active"), "inactive");
  for (const char* other : {"inactive", "", "Active", "active ", "paused"}) {
    EXPECT_EQ(handlers::toggledWebhookStatus(other), "active") << other;
  }
}

class ReplaceFile : public testing_tmp::TempDir {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned modeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
};

TEST_F(ReplaceFile, WritesAndReplacesWholeWithExactBitsAndNoLeftovers) {
  const mode_t old = ::umask(077);  // the bits do not depend on the umask
  EXPECT_EQ(handlers::replaceFile(base::Beneath(dir_), dir_, "a.md", "first, and longer", 0644),
            "");
  EXPECT_EQ(handlers::replaceFile(base::Beneath(dir_), dir_, "a.md", "second", 0644), "");
  ::umask(old);
  EXPECT_EQ(read(dir_ / "a.md"), "second");
  EXPECT_EQ(modeOf(dir_ / "a.md"), 0644u);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename(), "a.md");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(ReplaceFile, FailuresNameTheStepAndLeaveNothing) {
  const std::string missing = dir_.string() + "/none";
  const std::string err = handlers::replaceFile(base::Beneath(dir_), missing, "a.md", "x", 0644);
  EXPECT_EQ(err.rfind("open " + missing + "/.a.md.XXXXXX: ", 0), 0u) << err;

  fs::create_directory(dir_ / "taken.md");
  EXPECT_EQ(handlers::replaceFile(base::Beneath(dir_), dir_, "taken.md", "x", 0644),
            "rename " + dir_.string() + "/taken.md: is a directory");
  int entries = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename(), "taken.md");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

}  // namespace
