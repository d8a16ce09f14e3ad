#include "web/static_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/beneath.h"
#include "web/app.h"
#include "web/ctx.h"
#include "web/parsing.h"

namespace web {

namespace {

using base::Fd;
using base::openBeneath;

// Recently served files, kept open, so that a hit costs one stat instead of
// opening the file again. An entry is used only while the path still names the very
// file it was opened as (same device, inode, size and modification time); the file
// itself was opened beneath the folder, so a hit never serves anything from outside
// it. The answers share the entry's descriptor and send straight from it. Each
// network thread keeps a cache of its own, so a hit takes no lock; its few
// descriptors are all it costs.
class FileCache {
 public:
  struct Entry {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    std::shared_ptr<const Fd> file;  // shared with the answers that send it
    std::string contentType;
  };

  const Entry* find(const std::string& key, const std::string& fullPath) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    struct stat st {};
    if (::stat(fullPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !same(it->second, st)) {
      return nullptr;
    }
    return &it->second;
  }

  // Remembers a file just opened (whose fstat is st).
  void put(const std::string& key, const struct stat& st, std::shared_ptr<const Fd> file,
           std::string contentType) {
    if (entries_.size() >= kMaxEntries && entries_.find(key) == entries_.end()) entries_.clear();
    entries_.insert_or_assign(key, Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim,
                                         std::move(file), std::move(contentType)});
  }

 private:
  static constexpr size_t kMaxEntries = 16;  // per thread

  static bool same(const Entry& e, const struct stat& st) {
    return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
           e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec;
  }

  std::unordered_map<std::string, Entry> entries_;
};

FileCache& cache() {
  thread_local FileCache c;
  return c;
}

}  // namespace

int openBeneathFile(const std::string& root, const std::string& relPath, std::string* servedName,
                    struct stat* info) {
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return -1;

  const size_t start = relPath.find_first_not_of('/');
  const std::string rel = start == std::string::npos ? std::string(".") : relPath.substr(start);

  Fd file(openBeneath(dir.get(), rel.c_str(), O_RDONLY | O_NONBLOCK));
  if (file.get() < 0) return -1;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return -1;

  if (S_ISDIR(st.st_mode)) {
    Fd index(openBeneath(file.get(), "index.html", O_RDONLY | O_NONBLOCK));
    if (index.get() < 0 || ::fstat(index.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    *servedName = "index.html";
    *info = st;
    return index.release();
  }
  if (!S_ISREG(st.st_mode)) return -1;
  *servedName = rel;
  *info = st;
  return file.release();
}

namespace {

constexpr std::string_view kImmutablePrefix = "_app/immutable/";

bool isIndexPage(std::string_view name) {
  constexpr std::string_view kIndex = "index.html";
  return name == kIndex || (name.size() > kIndex.size() && name.ends_with(kIndex) &&
                            name[name.size() - kIndex.size() - 1] == '/');
}

// The client's build names every file under _app/immutable/ by a hash of its
// content, so a browser may keep it for good. The index pages name those files and
// change with every build: a browser must ask again each time (a cheap answer, and
// the only way it learns of a new build). A path with a dot segment could name a
// file outside the immutable folder: it gets no mark.
void setCacheControl(Ctx& ctx, std::string_view rel, std::string_view served) {
  if (rel.starts_with(kImmutablePrefix) && served == rel &&
      rel.find("/.") == std::string_view::npos) {
    ctx.setHeader("Cache-Control", "public, max-age=31536000, immutable");
  } else if (isIndexPage(served)) {
    ctx.setHeader("Cache-Control", "no-cache");
  }
}

// Answers with the file at rel beneath the front-end folder; false when there is none.
bool sendBeneath(Ctx& ctx, const std::string& rel) {
  const std::string full = std::string(kFrontEndDir) + "/" + rel;
  if (const FileCache::Entry* hit = cache().find(rel, full)) {
    // Only files are kept, never a folder's index page, so rel is the file served.
    setCacheControl(ctx, rel, rel);
    ctx.res.status = 200;
    ctx.res.contentType = hit->contentType;
    ctx.res.file = FileBody(hit->file, 0, hit->size);
    ctx.answered = true;
    return true;
  }
  std::string served;
  struct stat st {};
  auto file = std::make_shared<const Fd>(openBeneathFile(kFrontEndDir, rel, &served, &st));
  if (!file->ok()) return false;
  std::string type(contentTypeForPath(served));
  // Folders are not remembered: their index.html can change without the folder.
  if (served == rel) cache().put(rel, st, file, type);
  ctx.res.file = FileBody(std::move(file), 0, st.st_size);
  setCacheControl(ctx, rel, served);
  ctx.res.status = 200;
  ctx.res.contentType = std::move(type);
  ctx.answered = true;
  return true;
}

}  // namespace

void staticFront(Ctx& ctx) {
  std::optional<std::string> decoded = percentDecode(ctx.path(), false);
  if (!decoded || decoded->find('\0') != std::string::npos) return;
  std::string rel = *decoded;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  sendBeneath(ctx, rel);
}

void fallback(Ctx& ctx) {
  if (isApiPath(ctx.path())) return;
  if (!sendBeneath(ctx, "index.html")) ctx.fail(404, "Not Found");
}

}  // namespace web
