#include "handlers/storage.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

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
