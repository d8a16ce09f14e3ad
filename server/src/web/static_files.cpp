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

bool readAll(int fd, size_t size, std::string* data) {
  data->resize(size);
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::read(fd, data->data() + off, size - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  data->resize(off);
  return off == size;
}

// Recently served files, so that a hit costs one stat instead of opening and reading
// the file. An entry is used only while the path still names the very file it was
// read from (same device, inode, size and modification time); the file itself was
// opened beneath the folder, so a hit never serves anything from outside it. Each
// network thread keeps a cache of its own, so a hit takes no lock.
class FileCache {
 public:
  struct Entry {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    std::shared_ptr<const std::string> data;  // shared with the answers that send it
    std::string contentType;
  };

  std::shared_ptr<const Entry> find(const std::string& key, const std::string& fullPath) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    std::shared_ptr<const Entry> e = it->second;
    struct stat st {};
    if (::stat(fullPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !same(*e, st)) return nullptr;
    return e;
  }

  static bool fits(size_t size) { return size <= kMaxFile; }

  // Remembers a file just read through fd (whose fstat is st).
  void put(const std::string& key, const struct stat& st, std::shared_ptr<const std::string> data,
           std::string contentType) {
    if (!fits(data->size())) return;
    const size_t size = data->size();
    auto e = std::make_shared<Entry>(Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim,
                                           std::move(data), std::move(contentType)});
    if (bytes_ + size > kMaxTotal) {
      entries_.clear();
      bytes_ = 0;
    }
    auto [it, inserted] = entries_.insert_or_assign(key, std::move(e));
    (void)it;
    (void)inserted;
    bytes_ += size;
  }

 private:
  static constexpr size_t kMaxFile = 1 << 20;
  static constexpr size_t kMaxTotal = 8u << 20;  // per thread

  static bool same(const Entry& e, const struct stat& st) {
    return e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size &&
           e.mtime.tv_sec == st.st_mtim.tv_sec && e.mtime.tv_nsec == st.st_mtim.tv_nsec;
  }

  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
  size_t bytes_ = 0;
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
  if (auto hit = cache().find(rel, full)) {
    // Only files are kept, never a folder's index page, so rel is the file served.
    setCacheControl(ctx, rel, rel);
    ctx.res.status = 200;
    ctx.res.contentType = hit->contentType;
    ctx.res.shared = hit->data;
    ctx.answered = true;
    return true;
  }
  std::string served;
  struct stat st {};
  Fd file(openBeneathFile(kFrontEndDir, rel, &served, &st));
  if (file.get() < 0) return false;
  const size_t size = static_cast<size_t>(st.st_size);
  std::string type(contentTypeForPath(served));
  if (!FileCache::fits(size)) {
    // A large file goes out from the file itself, never whole in memory.
    ctx.res.file = FileBody(file.release(), 0, st.st_size);
  } else {
    std::string data;
    if (!readAll(file.get(), size, &data)) return false;
    auto shared = std::make_shared<const std::string>(std::move(data));
    // Folders are not remembered: their index.html can change without the folder.
    if (served == rel) cache().put(rel, st, shared, type);
    ctx.res.shared = std::move(shared);
  }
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
