// Files beneath a root folder that nothing can lead out of.
//
// Every path is resolved beneath its root with openat2 and RESOLVE_BENEATH: neither
// "..", an absolute path nor a symbolic link, at any level of the path, the last
// included, resolves to anything outside the root (such a path fails with EXDEV); a
// link that stays inside is followed. Calls that act on a path's last element
// itself (making a folder, renaming, removing) work on that element within its
// folder, which is opened beneath the root; the element is never followed. Only the
// root's own path is opened as it is.
//
// Paths are given whole, as the rest of the code names them: the root's path, then
// "/" and the path inside it (for example "../data/teams/<id>/docs" beneath
// "../data"). A path that does not begin so is refused with EXDEV.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

namespace base {

// Opens path beneath the folder dirfd (O_CLOEXEC added; mode for O_CREAT): the
// descriptor, or -1 with errno set.
int openBeneath(int dirfd, const char* path, int flags, mode_t mode = 0);

// An owned descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class Beneath {
 public:
  explicit Beneath(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }

  // Opens path with flags (and mode for O_CREAT): the descriptor, or -1 with errno.
  int open(std::string_view path, int flags, mode_t mode = 0) const;
  // Opens the folder that holds path's last element (O_PATH) and gives that
  // element in leaf: -1 with errno when the folder cannot be opened, or path names
  // no element below the root.
  int openParent(std::string_view path, std::string* leaf) const;

  // Makes the folder at path with every missing level, permission bits 0755, the
  // root itself included. "" on success, also when it exists already, or the text
  // "mkdir <path>: <reason>" naming the level that could not be made.
  std::string makeFolders(std::string_view path) const;
  // Removes the entry at path that is not a folder (a link itself, never its
  // target): 0, or the errno of the failure.
  int remove(std::string_view path) const;

 private:
  // The path inside the root ("." for the root itself), or false when path does
  // not lie beneath it.
  bool inside(std::string_view path, std::string* rel) const;

  std::string root_;
};

}  // namespace base
