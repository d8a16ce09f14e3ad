#include "web/static_files.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "web/ctx.h"
#include "web/parsing.h"

namespace web {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens path beneath dirfd. Neither "..", an absolute path nor a symbolic link can
// resolve outside the folder.
int openBeneath(int dirfd, const char* path, int flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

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

}  // namespace

bool readBeneath(const std::string& root, const std::string& relPath, std::string* data,
                 std::string* servedName) {
  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;

  std::string rel = relPath;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  if (rel.empty()) rel = ".";

  Fd file(openBeneath(dir.get(), rel.c_str(), O_RDONLY | O_NONBLOCK));
  if (file.get() < 0) return false;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return false;

  std::string name = rel;
  if (S_ISDIR(st.st_mode)) {
    Fd index(openBeneath(file.get(), "index.html", O_RDONLY | O_NONBLOCK));
    if (index.get() < 0 || ::fstat(index.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (!readAll(index.get(), static_cast<size_t>(st.st_size), data)) return false;
    *servedName = "index.html";
    return true;
  }
  if (!S_ISREG(st.st_mode)) return false;
  if (!readAll(file.get(), static_cast<size_t>(st.st_size), data)) return false;
  *servedName = name;
  return true;
}

void staticFront(Ctx& ctx) {
  std::optional<std::string> decoded = percentDecode(ctx.path(), false);
  if (!decoded || decoded->find('\0') != std::string::npos) return;
  std::string data, served;
  if (!readBeneath(kFrontEndDir, *decoded, &data, &served)) return;
  ctx.res.status = 200;
  ctx.res.contentType = std::string(contentTypeForPath(served));
  ctx.res.body = std::move(data);
  ctx.answered = true;
}

void fallback(Ctx& ctx) {
  std::string_view path = ctx.path();
  if (path.size() > 4 && path.substr(0, 4) == "/api") {
    ctx.error(404, "Not Found");
    return;
  }
  std::string data, served;
  if (readBeneath(kFrontEndDir, "index.html", &data, &served)) {
    ctx.res.status = 200;
    ctx.res.contentType = std::string(contentTypeForPath(served));
    ctx.res.body = std::move(data);
    ctx.answered = true;
    return;
  }
  ctx.fail(404, "Not Found");
}

}  // namespace web
