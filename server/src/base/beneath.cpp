/*
 * Opens, makes and removes entries below one root folder, and leaves it to the kernel's openat2 to
 * judge whether a path stays inside. inside() turns a whole path into one relative to the root,
 * and open() resolves that against a freshly opened descriptor of the root. makeFolders() and
 * remove() go through openParent(), which splits off the last element, and then act on that name
 * within its opened folder. Most failures travel in errno, so it has to be read before another
 * system call can change it.
 */
#include "base/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/sys_error.h"

namespace base {

int openBeneath(int dirfd, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // The kernel refuses a mode without a flag that creates.
  if (flags & (O_CREAT | O_TMPFILE)) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// Compares text alone. With the root "../data", "../data/a" gives "a", while "../database" leaves
// "base", which has no leading slash, and is refused. A ".." in the rest is passed on for openat2
// to judge.
bool Beneath::inside(std::string_view path, std::string* rel) const {
  if (path.substr(0, root_.size()) != root_) return false;
  std::string_view rest = path.substr(root_.size());
  if (!rest.empty() && rest.front() != '/') return false;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  *rel = rest.empty() ? std::string(".") : std::string(rest);
  return true;
}

int Beneath::open(std::string_view path, int flags, mode_t mode) const {
  std::string rel;
  if (!inside(path, &rel)) {
    errno = EXDEV;
    return -1;
  }
  Fd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return -1;
  return openBeneath(root.get(), rel.c_str(), flags, mode);
}

int Beneath::openParent(std::string_view path, std::string* leaf) const {
  std::string rel;
  if (!inside(path, &rel)) {
    errno = EXDEV;
    return -1;
  }
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  // "teams/x/docs" gives the leaf "docs" and the folder root_ + "/teams/x"; a lone "teams" has the
  // root as its folder.
  const size_t slash = rel.rfind('/');
  *leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  // Neither is a name that can be made or removed in a folder; the root itself arrives here as
  // ".".
  if (*leaf == "." || *leaf == "..") {
    errno = EINVAL;
    return -1;
  }
  const std::string folder =
      slash == std::string::npos ? root_ : root_ + "/" + rel.substr(0, slash);
  return open(folder, O_PATH | O_DIRECTORY);
}

std::string Beneath::makeFolders(std::string_view path) const {
  const std::string whole(path);
  std::string rel;
  if (!inside(path, &rel)) return systemError("mkdir", whole, EXDEV);
  if (rel == ".") {
    // The root itself, the one folder made by its own path.
    if (::mkdir(root_.c_str(), 0755) == 0 || errno == EEXIST) {
      struct stat st {};
      // mkdir's EEXIST does not say what is there, so stat tells a folder, or a link to one, from
      // another kind of entry.
      if (::stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "";
      return systemError("mkdir", root_, ENOTDIR);
    }
    return systemError("mkdir", root_, errno);
  }
  {
    Fd there(open(whole, O_PATH));
    if (there.ok()) {
      struct stat st {};
      if (::fstat(there.get(), &st) == 0 && S_ISDIR(st.st_mode)) return "";
      return systemError("mkdir", whole, ENOTDIR);
    }
    // A link at this level that leads outside the root.
    if (errno == EXDEV || errno == ELOOP) return systemError("mkdir", whole, errno);
  }
  std::string parent = whole;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // Each recursion drops one element, so it ends at the root, where inside() gives ".". The levels
  // are then made from the top down.
  parent.erase(parent.rfind('/'));
  if (std::string err = makeFolders(parent); !err.empty()) return err;
  std::string leaf;
  Fd folder(openParent(whole, &leaf));
  if (!folder.ok()) return systemError("mkdir", whole, errno);
  if (::mkdirat(folder.get(), leaf.c_str(), 0755) != 0) {
    // Saved first, because the open below can overwrite errno.
    const int err = errno;
    // Made meanwhile by someone else.
    Fd made(openBeneath(folder.get(), leaf.c_str(), O_PATH | O_DIRECTORY));
    if (err == EEXIST && made.ok()) return "";
    return systemError("mkdir", whole, err);
  }
  return "";
}

int Beneath::remove(std::string_view path) const {
  std::string leaf;
  Fd folder(openParent(path, &leaf));
  if (!folder.ok()) return errno;
  // The result is read from errno before folder's destructor closes its descriptor.
  if (::unlinkat(folder.get(), leaf.c_str(), 0) != 0) return errno;
  return 0;
}

}  // namespace base
