#include "handlers/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "base/ascii.h"
#include "base/sys_error.h"
#include "log/log.h"
#include "web/ctx.h"

namespace handlers {

namespace {

// A random text of n letters and digits for a temporary name.
std::string randomSuffix(size_t n) {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out(n, 'X');
  for (char& c : out) c = kChars[gen() % kChars.size()];
  return out;
}

// The replacements of one folder take one of these by the folder's name.
std::mutex& replaceLock(const std::string& folder) {
  static std::array<std::mutex, 16> locks;
  return locks[std::hash<std::string>{}(folder) % locks.size()];
}

// The replacements of one folder in every process that shares the storage root:
// an advisory lock (flock) of the folder itself, held while the object lives, so
// that no file is added for it. A lock the file system does not give (some network
// file systems refuse it on folders) leaves the replacement to the process's own
// lock.
class SharedFolderLock {
 public:
  SharedFolderLock(const base::Beneath& root, const std::string& folder)
      : fd_(root.open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~SharedFolderLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  SharedFolderLock(const SharedFolderLock&) = delete;
  SharedFolderLock& operator=(const SharedFolderLock&) = delete;

 private:
  int fd_;
};

// Removes the regular files directly in folder whose name begins "<kind>." except
// keep. Entries of other kinds are left alone and nothing below the folder is
// visited. A failed removal is logged and otherwise ignored: a stale file only
// means an older image may be found first.
void removeOtherImages(const base::Beneath& root, const std::string& folder, std::string_view kind,
                       std::string_view keep) {
  const int dirFd = root.open(folder, O_RDONLY | O_DIRECTORY);
  if (dirFd < 0) return;
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == keep || name.size() <= kind.size() || name.substr(0, kind.size()) != kind ||
        name[kind.size()] != '.') {
      continue;
    }
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dirFd, entry->d_name, 0) != 0) {
      const int err = errno;
      if (err != ENOENT) {
        logging::printf("Failed to remove an older image: {}",
                        base::systemError("remove", folder + "/" + entry->d_name, err));
      }
    }
  }
  ::closedir(dir);  // closes dirFd too
}

}  // namespace

bool isAllowedImageExt(std::string_view ext) {
  for (std::string_view allowed : allowedImageExts) {
    if (ext == allowed) return true;
  }
  return false;
}

std::string lowerExtension(std::string_view filename) {
  const size_t slash = filename.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::toLower(last.substr(dot));
}

std::string userFolder(const models::ObjectId& id) {
  return std::string(kStorageRoot) + "/users/" + id.hex();
}

std::string teamFolder(const models::ObjectId& id) {
  return std::string(kStorageRoot) + "/teams/" + id.hex();
}

std::string docsFolder(const models::ObjectId& teamId) {
  return teamFolder(teamId) + "/docs";
}

const base::Beneath& storageRoot() {
  static const base::Beneath root{std::string(kStorageRoot)};
  return root;
}

std::string makeFolders(const std::string& path) {
  return storageRoot().makeFolders(path);
}

int removeStored(const std::string& path) {
  return storageRoot().remove(path);
}

std::string storageRootProblem() {
  const std::string root(kStorageRoot);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::systemError("stat", root, errno);
    // The root is made at the first write: whether it can be, without making it.
    const size_t slash = root.rfind('/');
    std::string pattern =
        (slash == std::string::npos ? "." : root.substr(0, slash)) + "/.write-check.XXXXXX";
    std::vector<char> tmp(pattern.begin(), pattern.end());
    tmp.push_back('\0');
    if (::mkdtemp(tmp.data()) == nullptr) return base::systemError("mkdir", root, errno);
    ::rmdir(tmp.data());
    return "";
  }
  if (!S_ISDIR(st.st_mode)) return base::systemError("open", root, ENOTDIR);
  std::string pattern = root + "/.write-check.XXXXXX";
  std::vector<char> tmp(pattern.begin(), pattern.end());
  tmp.push_back('\0');
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::systemError("open", pattern, errno);
  ::close(fd);
  if (::unlink(tmp.data()) != 0) return base::systemError("remove", tmp.data(), errno);
  return "";
}

std::string replaceFile(const base::Beneath& root, const std::string& folder, std::string_view name,
                        std::string_view bytes, mode_t mode) {
  const std::string target = folder + "/" + std::string(name);
  const std::string pattern = folder + "/." + std::string(name) + ".XXXXXX";
  base::Fd dir(root.open(folder, O_PATH | O_DIRECTORY));
  if (!dir.ok()) return base::systemError("open", pattern, errno);
  // A hidden name of its own in the folder, made exclusively.
  std::string tmpName;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    tmpName = std::string(".").append(name).append(".").append(randomSuffix(6));
    fd = base::openBeneath(dir.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return base::systemError("open", pattern, errno);
  const std::string tmpPath = folder + "/" + tmpName;

  auto abandon = [&](std::string_view op, int err) {
    ::unlinkat(dir.get(), tmpName.c_str(), 0);
    return base::systemError(op, tmpPath, err);
  };
  // The file is made 0600; the copy gets its bits whatever the umask.
  if (::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    return abandon("chmod", err);
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return abandon("write", err);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return abandon("close", errno);
  // Within the folder: the target's own name is replaced, a link there included,
  // and never followed.
  const std::string leaf(name);
  if (::renameat(dir.get(), tmpName.c_str(), dir.get(), leaf.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir.get(), tmpName.c_str(), 0);
    return base::systemError("rename", target, err);
  }
  return "";
}

std::string replaceImage(const base::Beneath& root, const std::string& folder,
                         std::string_view kind, std::string_view ext,
                         const web::UploadedFile& file) {
  const std::string name = std::string(kind) + std::string(ext);
  std::lock_guard<std::mutex> hold(replaceLock(folder));
  const SharedFolderLock shared(root, folder);
  if (std::string err = replaceFile(root, folder, name, file.data, 0644); !err.empty()) return err;
  removeOtherImages(root, folder, kind, name);
  return "";
}

bool storeImage(web::Ctx& ctx, std::string_view op, const std::string& folder,
                std::string_view kind, std::string_view ext, const web::UploadedFile& file) {
  if (std::string err = makeFolders(folder); !err.empty()) {
    logging::printf("{} MkdirAll error: {}", op, err);
    ctx.error(500, "Failed to create storage directory");
    return false;
  }
  if (std::string err = replaceImage(storageRoot(), folder, kind, ext, file); !err.empty()) {
    logging::printf("{} SaveFile error: {}", op, err);
    ctx.error(500, "Failed to save image");
    return false;
  }
  return true;
}

bool sendImage(web::Ctx& ctx, const std::string& folder, std::string_view kind) {
  // A replacement puts the new image in place before it removes the old one, so an
  // image is there at every moment; a sweep over the names can still miss both when
  // a replacement from one extension to an earlier one happens while it runs (the
  // new name already tried, the old one gone when reached). Such a sweep is made
  // again; an image that is not there costs three sweeps.
  for (int sweep = 0; sweep < 3; ++sweep) {
    for (std::string_view ext : allowedImageExts) {
      if (ctx.sendFile(storageRoot(), folder + "/" + std::string(kind) + std::string(ext))) {
        return true;
      }
    }
  }
  return false;
}

// --- stored files of the file areas -------------------------------------------------

std::string uploadFolder(const std::string& ownerFolder) {
  return ownerFolder + "/files";
}

std::optional<std::string> storedPath(std::string_view storageUrl) {
  if (storageUrl.empty() || storageUrl.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view rest = storageUrl;
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(kStorageRoot) + "/" + std::string(storageUrl);
}

}  // namespace handlers
