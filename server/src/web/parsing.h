// Pure text pieces of the HTTP layer: percent-decoding, query and URL-encoded form
// parsing, multipart form parsing, the content types of file extensions, and the
// byte ranges and Content-Disposition of downloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/codec.h"
#include "web/ctx.h"

namespace web {

// Percent-decodes s. With plusAsSpace (query strings and forms) "+" becomes a blank.
// Returns nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace);

// The path and the raw query (without "?") of a request target. A target in
// absolute form ("http://host:port/path?query", as proxies send it) gives the path
// in it, "/" when it has none; any other target is split at its first "?".
struct TargetParts {
  std::string_view path;
  std::string_view query;
};
TargetParts splitTarget(std::string_view target);

// Parses "a=1&b=2" into decoded pairs, in order. Pairs whose key or value cannot be
// decoded make the whole parse fail.
std::optional<models::KeyValues> parseUrlEncoded(std::string_view s);

// The longest header block of one multipart part (its lines up to the empty line),
// like the request's own header limit but with room for long file names given both
// plainly and in RFC 2231 form.
inline constexpr size_t kPartHeaderLimit = 8192;

struct MultipartForm {
  models::KeyValues values;         // non-file fields, in order
  std::vector<UploadedFile> files;  // file parts, in order
};
// Parses a multipart/form-data body with the given boundary; nullopt when it is
// malformed (no closing boundary, a part's headers unreadable or over
// kPartHeaderLimit, ...). Parts that are
// not form-data or have no name are skipped; a part with an empty file name is a
// plain value. File names are kept as sent (folders included); filename* (RFC 2231)
// wins over filename.
std::optional<MultipartForm> parseMultipart(std::string_view body, std::string_view boundary);

// The content type for a file name's extension (letter case ignored), for example
// "image/png" for ".PNG"; "application/octet-stream" when unknown.
std::string_view contentTypeForPath(std::string_view path);

// --- downloads --------------------------------------------------------------------

// What a Range header asks of a representation of a given size.
struct ByteRange {
  enum Kind {
    kWhole,          // no usable range: send everything with 200
    kPartial,        // send bytes first..last (inclusive) with 206
    kUnsatisfiable,  // 416 with "Content-Range: bytes */<size>"
  };
  Kind kind = kWhole;
  int64_t first = 0;
  int64_t last = 0;
};
// Reads a Range header value against a size (RFC 9110 section 14.2). One range of
// the unit "bytes" ("a-b", "a-" or "-n", blanks around it allowed) gives that range
// cut to the size, or kUnsatisfiable when it starts at or past the end or is the
// empty suffix "-0". Everything else gives kWhole: an empty or malformed value,
// another unit, a list of several ranges (answered whole rather than as a
// multipart/byteranges body), and any range of an empty representation.
ByteRange byteRange(std::string_view header, int64_t size);

// The Content-Disposition value that offers a download under the given name:
//   attachment; filename="<name>"
// in ASCII only, with '"' and '\' escaped by a backslash and each control character
// (which a header cannot carry) and each character beyond ASCII replaced by '_': a
// client that reads the plain parameter as ISO-8859-1 gets "r_sum_.pdf" for
// "résumé.pdf", never mangled bytes. When the name holds '"', '\', a control
// character or a byte beyond ASCII, the RFC 6266 / RFC 8187 form
//   ; filename*=UTF-8''<percent-encoded name>
// follows: it carries the exact name to the clients that prefer it (browsers, wget,
// Python's email reader), among them some that do not undo backslash escapes.
std::string contentDisposition(std::string_view filename);

}  // namespace web
