// Ctx: request accessors, form loading and the answer writers.

#include "web/ctx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/files.h"
#include "base/sys_error.h"
#include "json/writer.h"
#include "web/parsing.h"

using base::equalsIgnoreCase;
using base::systemError;

namespace web {

// --- request ------------------------------------------------------------------

std::string_view Ctx::header(std::string_view name) const {
  for (const auto& h : req.headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

// The first pair whose key matches and whose value decodes wins. Only the first "=" splits a pair:
// in "a&b=1=2", a gives an empty string and b gives "1=2". An absent name gives nullopt, which
// query() turns into an empty string.
std::optional<std::string> Ctx::queryValue(std::string_view name) const {
  std::string_view q = req.query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    // A pair that does not decode is passed over; it does not spoil the others.
    auto key = percentDecode(piece.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = percentDecode(
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!value) continue;
    return value;
  }
  return std::nullopt;
}

std::string Ctx::query(std::string_view name) const {
  return queryValue(name).value_or("");
}

std::string_view Ctx::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

// The view points into the stored string, so it holds only while that entry is kept unchanged.
std::string_view Ctx::local(std::string_view key) const {
  auto it = locals_.find(key);
  return it == locals_.end() ? std::string_view() : std::string_view(it->second);
}

// --- body ---------------------------------------------------------------------

bool Ctx::loadForm() {
  if (formLoaded_) return formOk_;
  // Set before parsing, so that the body is parsed at most once and a failed attempt is not
  // repeated; formOk_ turns true only at the end, when the values are stored.
  formLoaded_ = true;
  std::string_view contentType = header("Content-Type");
  switch (bodyKindOf(contentType)) {
    case BodyKind::UrlEncoded: {
      auto values = parseUrlEncoded(req.body);
      if (!values) return false;
      formValues_ = std::move(*values);
      break;
    }
    case BodyKind::Multipart: {
      auto boundary = contentTypeParam(contentType, "boundary");
      if (!boundary || boundary->empty()) return false;
      auto form = parseMultipart(req.body, *boundary);
      if (!form) return false;
      formValues_ = std::move(form->values);
      formFiles_ = std::move(form->files);
      break;
    }
    default: return false;
  }
  formOk_ = true;
  return true;
}

// The pointer leads into formFiles_, which the Ctx owns. The first file of the field is returned;
// a body that does not load as a form gives nullptr, just like a missing field.
const UploadedFile* Ctx::formFile(std::string_view field) {
  if (!loadForm()) return nullptr;
  for (const auto& f : formFiles_) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

std::optional<std::string> Ctx::formValue(std::string_view field) {
  if (!loadForm()) return std::nullopt;
  for (const auto& [key, value] : formValues_) {
    if (key == field) return value;
  }
  return std::nullopt;
}

// --- answer ---------------------------------------------------------------------

void Ctx::setHeader(std::string name, std::string value) {
  // The content type has its own slot, so that it is written exactly once.
  if (equalsIgnoreCase(name, "Content-Type")) {
    res.contentType = std::move(value);
    return;
  }
  // The first header of the name is overwritten in place and further ones are erased, so the name
  // is left exactly once: with two Vary headers "a" and "b", setting "c" leaves a single Vary "c".
  bool replaced = false;
  for (auto it = res.headers.begin(); it != res.headers.end();) {
    if (!equalsIgnoreCase(it->name, name)) {
      ++it;
    } else if (!replaced) {
      it->name = name;
      it->value = value;
      replaced = true;
      ++it;
    } else {
      it = res.headers.erase(it);
    }
  }
  if (!replaced) res.headers.push_back(Header{std::move(name), std::move(value)});
}

void Ctx::json(int status, std::string encoded) {
  res.status = status;
  res.contentType = "application/json";
  res.body = std::move(encoded);
  answered = true;
}

void Ctx::error(int status, std::string_view text) {
  json::Writer w;
  w.beginObject().key("error").string(text).endObject();
  json(status, w.take());
}

void Ctx::message(int status, std::string_view text) {
  json::Writer w;
  w.beginObject().key("message").string(text).endObject();
  json(status, w.take());
}

// Returns false, with the answer untouched, when the path does not open or is no regular file; the
// caller then still has to answer. On success the status stays as it was.
bool Ctx::sendFile(const base::Beneath& root, const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  base::Fd fd(root.open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  res.contentType = std::string(contentTypeForPath(path));
  res.body.clear();
  // release() hands the descriptor over to the body, which needs it open after this method has
  // returned.
  res.file = FileBody(fd.release(), 0, st.st_size);
  answered = true;
  return true;
}

bool Ctx::sendDownload(const base::Beneath& root, const std::string& path,
                       std::string_view filename) {
  base::Fd file(root.open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!file.ok() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int64_t size = st.st_size;

  // Ranges are defined for GET only; HEAD describes the whole file.
  ByteRange range;
  // With If-Range present the Range header is ignored and the whole file is sent, as no validator
  // is compared here.
  if (req.method == "GET" && header("If-Range").empty()) range = byteRange(header("Range"), size);

  setHeader("Accept-Ranges", "bytes");
  if (range.kind == ByteRange::kUnsatisfiable) {
    setHeader("Content-Range", "bytes */" + std::to_string(size));
    fail(416, "Range Not Satisfiable");
    // True here too, because the request has been answered; false is kept for a file that cannot
    // be served.
    return true;
  }
  setHeader("Content-Disposition", contentDisposition(filename));
  res.contentType = std::string(contentTypeForPath(path));
  res.body.clear();
  if (range.kind == ByteRange::kPartial) {
    res.status = 206;
    // last is inclusive, hence the + 1 in the length: first 200 and last 499 of 1000 bytes give
    // "bytes 200-499/1000" and a length of 300.
    setHeader("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                   std::to_string(range.last) + "/" + std::to_string(size));
    res.file = FileBody(file.release(), range.first, range.last - range.first + 1);
  } else {
    res.status = 200;
    res.file = FileBody(file.release(), 0, size);
  }
  answered = true;
  return true;
}

// Unlike error(), this answers in plain text and also keeps the text in error_; the body gets its
// copy before the text is moved there.
void Ctx::fail(int status, std::string text) {
  res.status = status;
  res.contentType = "text/plain; charset=utf-8";
  res.body = text;
  error_ = std::move(text);
  answered = true;
}

// --- uploads ------------------------------------------------------------------------

namespace {

// Takes over fd and closes it on every path. Returns an empty string on success and an error text
// otherwise. write may take only part of the data, so the loop drops what was written and goes on
// with the rest.
std::string writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return systemError("write", path, err);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return systemError("close", path, errno);
  return "";
}

}  // namespace

std::string UploadedFile::saveTo(const base::Beneath& root, const std::string& path) const {
  int fd = root.open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return systemError("open", path, errno);
  return writeAll(fd, path, data);
}

std::string UploadedFile::saveToNew(const base::Beneath& root, const std::string& path,
                                    bool* existed) const {
  if (existed != nullptr) *existed = false;
  // O_EXCL makes the check and the creation one step, so two requests cannot both create the path;
  // *existed becomes true only for EEXIST, not for other failures.
  int fd = root.open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) {
    int err = errno;
    if (existed != nullptr) *existed = err == EEXIST;
    return systemError("open", path, err);
  }
  return writeAll(fd, path, data);
}

}  // namespace web
