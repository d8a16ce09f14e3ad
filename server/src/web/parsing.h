// Pure text pieces of the HTTP layer: percent-decoding, query and URL-encoded form
// parsing, multipart form parsing and the content types of file extensions.
#pragma once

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

}  // namespace web
