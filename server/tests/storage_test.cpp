// Image replacement in an owner folder, on a real temporary folder.
#include "handlers/storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "web/ctx.h"

namespace handlers {
namespace {

namespace fs = std::filesystem;

// Lists, reads and writes files in the test's own dir_, so each test can compare the whole folder
// before and after a call.
class ReplaceImage : public testing_tmp::TempDir {
 protected:
  // Folders are listed as well as files, so a leftover temporary would show up. Sorted because
  // directory_iterator gives no fixed order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A file that cannot be opened reads as "".
  std::string read(const std::string& name) const {
    std::ifstream in(dir_.string() + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The stream is a temporary: it closes at the end of the statement, so the data is in the file
  // before the next step.
  void write(const std::string& name, const std::string& data) const {
    std::ofstream(dir_.string() + "/" + name, std::ios::binary) << data;
  }
  static web::UploadedFile file(std::string data) {
    web::UploadedFile f;
    f.data = std::move(data);
    return f;
  }
};

TEST_F(ReplaceImage, PutsTheImageInPlaceOfEveryOtherOfItsKind) {
  write("avatar.png", "old png");
  write("avatar.gif", "old gif");
  // An empty extension still counts as the same kind, so this one has to go.
  write("avatar.", "no extension");
  write("banner.png", "banner");
  // The near misses stay: here no dot follows "avatar", and in the next the word is not at the
  // start.
  write("avatars.png", "another name");
  write("notes-avatar.txt", "keep");
  // The name matches, but a folder is not removed.
  fs::create_directory(dir_ / "avatar.d");
  EXPECT_EQ(replaceImage(base::Beneath(dir_), dir_, "avatar", ".webp", file("new")), "");
  EXPECT_EQ(names(), (std::vector<std::string>{"avatar.d", "avatar.webp", "avatars.png",
                                               "banner.png", "notes-avatar.txt"}));
  EXPECT_EQ(read("avatar.webp"), "new");
}

TEST_F(ReplaceImage, ReplacesTheSameExtensionInPlace) {
  write("banner.jpg", "old");
  EXPECT_EQ(
      replaceImage(base::Beneath(dir_), dir_, "banner", ".jpg", file(std::string(100000, 'x'))),
      "");
  EXPECT_EQ(names(), std::vector<std::string>{"banner.jpg"});
  EXPECT_EQ(read("banner.jpg"), std::string(100000, 'x'));
}

TEST_F(ReplaceImage, AFailureLeavesTheFolderAsItWas) {
  write("avatar.gif", "old gif");
  // A folder under the target name makes the final rename fail.
  fs::create_directory(dir_ / "avatar.png");
  const std::string err = replaceImage(base::Beneath(dir_), dir_, "avatar", ".png", file("new"));
  EXPECT_EQ(err, "rename " + dir_.string() + "/avatar.png: is a directory");
  // The old GIF would be gone if the others were removed before the rename, and a temporary left
  // behind would be a third name.
  EXPECT_EQ(names(), (std::vector<std::string>{"avatar.gif", "avatar.png"}));
  EXPECT_EQ(read("avatar.gif"), "old gif");
}

TEST_F(ReplaceImage, AMissingFolderIsAnOpenError) {
  const std::string missing = dir_.string() + "/missing";
  const std::string err = replaceImage(base::Beneath(dir_), missing, "avatar", ".png", file("x"));
  // rfind from position 0 matches only at the start. The temporary's name goes on after the last
  // dot, so only its prefix is compared.
  EXPECT_EQ(err.rfind("open " + missing + "/.avatar.png.", 0), 0u) << err;
  EXPECT_NE(err.find(": no such file or directory"), std::string::npos) << err;
}

}  // namespace
}  // namespace handlers
