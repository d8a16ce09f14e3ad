#include "handlers/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/ascii.h"
#include "base/sys_error.h"

namespace handlers {

namespace {

std::string mkdirError(const std::string& path, int err) {
  return base::systemError("mkdir", path, err);
}

bool isFolder(const std::string& path, bool followLinks) {
  struct stat st {};
  const int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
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

std::string makeFolders(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "";
    return mkdirError(path, ENOTDIR);
  }
  // Make the parent first: skip trailing slashes, then the last element; what lies
  // before the slash that ends the parent is the parent's path.
  size_t cut = path.size();
  while (cut > 0 && path[cut - 1] == '/') --cut;
  while (cut > 0 && path[cut - 1] != '/') --cut;
  if (cut > 1) {
    std::string err = makeFolders(path.substr(0, cut - 1));
    if (!err.empty()) return err;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int err = errno;
    // Made meanwhile by someone else, or a level that exists after all.
    if (isFolder(path, false)) return "";
    return mkdirError(path, err);
  }
  return "";
}

std::string replaceFile(const std::string& folder, std::string_view name, std::string_view bytes,
                        mode_t mode) {
  const std::string target = folder + "/" + std::string(name);
  std::string pattern = folder + "/." + std::string(name) + ".XXXXXX";
  std::vector<char> tmp(pattern.begin(), pattern.end());
  tmp.push_back('\0');
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::systemError("open", pattern, errno);
  const std::string tmpPath(tmp.data());

  auto abandon = [&](std::string_view op, int err) {
    ::unlink(tmpPath.c_str());
    return base::systemError(op, tmpPath, err);
  };
  // mkostemp makes the file 0600; the copy gets its bits whatever the umask.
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
  if (::rename(tmpPath.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpPath.c_str());
    return base::systemError("rename", target, err);
  }
  return "";
}

}  // namespace handlers
