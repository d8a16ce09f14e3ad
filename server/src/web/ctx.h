// Ctx: one request and its answer, as handlers see them.
//
// The HTTP layer fills the request part, runs the pipeline and turns the response
// part into the bytes on the wire. Handler code sees only this type, never Beast.
//
// Answers:
//   json(status, body)          an encoded JSON body, content type application/json
//   error(status, text)         {"error": text}
//   message(status, text)       {"message": text}
//   sendFile(root, path)        the file's bytes with the content type of its extension,
//                               from the file to the socket
//   sendDownload(root, path, name)  a file offered for download under a name, with
//                               byte ranges; its bytes go from the file to the socket
// Files are opened beneath a root folder (base/beneath.h): nothing leads out of it.
//   fail(status, text)          the framework's own plain-text answer; the text is also
//                               the error field of the access log
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/beneath.h"
#include "models/codec.h"
#include "web/socket.h"

namespace web {

struct Header {
  std::string name;
  std::string value;
};

// A file part of a multipart form.
struct UploadedFile {
  std::string field;        // form field name
  std::string filename;     // the client's file name, as sent
  std::string contentType;  // the part's own Content-Type, if any
  std::string data;         // the bytes

  int64_t size() const { return static_cast<int64_t>(data.size()); }
  // Writes the bytes to the file at path beneath root (created or replaced).
  // Returns an error text, or "" on success.
  std::string saveTo(const base::Beneath& root, const std::string& path) const;
  // Like saveTo, but only creates: fails when anything exists at path already, and
  // then sets *existed (when given), so a caller can move on to another name.
  std::string saveToNew(const base::Beneath& root, const std::string& path,
                        bool* existed = nullptr) const;
};

struct Request {
  std::string method;  // as received
  std::string path;    // the target's path, without the query, as received
  std::string query;   // the raw query text, without "?"
  std::vector<Header> headers;
  std::string body;
  std::string remoteIp;
};

// Bytes [offset, offset + length) of an open file, sent as a response body by the
// server straight from the file, so that no file is held in memory, however slowly
// its reader takes it. Owns the descriptor, or shares it with other bodies (a file
// the static front keeps open); the last owner closes it.
class FileBody {
 public:
  FileBody() = default;
  // Takes the descriptor over.
  FileBody(int fd, int64_t offset, int64_t length)
      : FileBody(std::make_shared<const base::Fd>(fd), offset, length) {}
  FileBody(std::shared_ptr<const base::Fd> fd, int64_t offset, int64_t length)
      : fd_(std::move(fd)), offset_(offset), length_(length) {}
  FileBody(FileBody&&) noexcept = default;
  FileBody& operator=(FileBody&&) noexcept = default;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  bool open() const { return fd_ && fd_->ok(); }
  int fd() const { return fd_ ? fd_->get() : -1; }
  int64_t offset() const { return offset_; }
  int64_t length() const { return length_; }

 private:
  std::shared_ptr<const base::Fd> fd_;
  int64_t offset_ = 0;
  int64_t length_ = 0;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string contentType;  // empty: none
  std::string body;
  FileBody file;  // when open, the body is these bytes of a file instead of body
};

class Ctx {
 public:
  Request req;
  Response res;

  // --- request ---------------------------------------------------------------
  std::string_view method() const { return req.method; }
  std::string_view path() const { return req.path; }
  std::string_view body() const { return req.body; }
  std::string_view ip() const { return req.remoteIp; }
  // The first header of that name (letter case ignored), "" when absent.
  std::string_view header(std::string_view name) const;
  // The first query value of that name, URL-decoded; "" when absent.
  std::string query(std::string_view name) const;
  std::optional<std::string> queryValue(std::string_view name) const;
  // A path parameter of the matched route (":name" in the pattern), as text.
  std::string_view param(std::string_view name) const;

  // Request-local values left by earlier stages (for example "user_id").
  void setLocal(std::string key, std::string value) { locals_[std::move(key)] = std::move(value); }
  std::string_view local(std::string_view key) const;

  // --- body --------------------------------------------------------------------
  // Reads the body into rec by its content type: JSON for a type ending in "json",
  // URL-encoded and multipart forms, XML. Any other type, or none, fails. Only the
  // fields of mask are filled; arrivals, when given, receives how each key arrived.
  template <class R>
  bool bind(R& rec, models::FieldMask mask = models::kAllFields,
            models::Arrival* arrivals = nullptr);
  // The file of a multipart form field, or nullptr (also when the body is no
  // multipart form, or cannot be parsed).
  const UploadedFile* formFile(std::string_view field);
  // A value of a URL-encoded or multipart form field.
  std::optional<std::string> formValue(std::string_view field);

  // --- answer ------------------------------------------------------------------
  void setHeader(std::string name, std::string value);
  void json(int status, std::string encoded);
  void error(int status, std::string_view text);
  void message(int status, std::string_view text);
  // Sends the file at path beneath root with the content type of its extension;
  // the bytes go from the file to the socket (res.file). Returns false (and
  // answers nothing) when it cannot be opened as a regular file.
  bool sendFile(const base::Beneath& root, const std::string& path);
  // Offers the file at path for download under filename: Content-Disposition
  // "attachment" naming it (see contentDisposition), the content type of the
  // path's extension, "Accept-Ranges: bytes", and the bytes as stored (no content
  // coding), streamed from the file. A GET with one satisfiable byte range is
  // answered 206 with that range and its Content-Range; a range past the end 416
  // with "Content-Range: bytes */<size>"; several ranges, a malformed Range or one
  // made conditional by If-Range (no validators are sent, so none can match) get
  // the whole file. Returns false (and answers nothing) when path cannot be opened
  // beneath root as a regular file.
  bool sendDownload(const base::Beneath& root, const std::string& path, std::string_view filename);
  // The framework's own plain-text answer with the text as body.
  void fail(int status, std::string text);
  // The error text of the access log ("" when none).
  const std::string& errorText() const { return error_; }

  // --- used by the HTTP layer ----------------------------------------------------
  std::vector<std::pair<std::string, std::string>> params;
  bool answered = false;  // some stage has produced the answer
  // The socket route an upgrade request reached: the server then hands over the
  // connection instead of answering.
  SocketHandler upgradeTo = nullptr;
  // The client left before the route's turn came: its connection ends without an
  // answer.
  bool abandoned = false;

 private:
  // Parses the body as a form once; false when it is not a readable form.
  bool loadForm();

  std::map<std::string, std::string, std::less<>> locals_;
  std::string error_;
  bool formLoaded_ = false;
  bool formOk_ = false;
  models::KeyValues formValues_;
  std::vector<UploadedFile> formFiles_;
};

// --- body reading pieces, exposed for the binding template and for tests ----------

enum class BodyKind { Json, UrlEncoded, Multipart, Xml, Unsupported };
// Classifies a Content-Type value (parameters and letter case ignored).
BodyKind bodyKindOf(std::string_view contentType);
// The value of a parameter of a Content-Type value, for example "boundary".
std::optional<std::string> contentTypeParam(std::string_view contentType, std::string_view name);
// Reads the first-level child elements of an XML document's root as key/values.
// A document with more than kXmlMaxItems elements and attributes, or nested deeper
// than kXmlMaxDepth, is unreadable: each element costs the reader about a hundred
// bytes however short it is, so such bounds keep a body's cost a small multiple of
// its size.
inline constexpr size_t kXmlMaxItems = 10000;
inline constexpr size_t kXmlMaxDepth = 32;
bool parseXmlValues(std::string_view body, models::KeyValues& out);

template <class R>
bool Ctx::bind(R& rec, models::FieldMask mask, models::Arrival* arrivals) {
  switch (bodyKindOf(header("Content-Type"))) {
    case BodyKind::Json: return models::bindJson(req.body, rec, mask, arrivals);
    case BodyKind::UrlEncoded:
    case BodyKind::Multipart:
      if (!loadForm()) return false;
      return models::bindValues(formValues_, rec, mask, arrivals);
    case BodyKind::Xml: {
      models::KeyValues kv;
      if (!parseXmlValues(req.body, kv)) return false;
      return models::bindValues(kv, rec, mask, arrivals);
    }
    case BodyKind::Unsupported: break;
  }
  return false;
}

}  // namespace web
