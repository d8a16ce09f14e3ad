// Text pieces of the HTTP layer. Everything here works on string_views of the
// request and never reads past their ends; every scan is a single forward pass
// (the multipart delimiter search included), so 4 MiB bodies stay cheap.

#include "web/parsing.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <utility>

#include "base/ascii.h"

using base::equalsIgnoreCase;
using base::hexValue;
using base::isAsciiDigit;
using base::isAsciiLetter;
using base::trimBlanks;

namespace web {

namespace {

constexpr auto npos = std::string_view::npos;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// --- header parameters (RFC 7231 section 3.1.1.1, RFC 2231) ----------------------

bool isTSpecial(char c) {
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(c) != npos;
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

// Takes the leading token of s.
std::string_view consumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Takes a leading token or quoted-string of s. In a quoted-string a backslash
// escapes the special character after it; a backslash before anything else stays
// as it is, so unescaped Windows paths ("C:\dir\a.txt") arrive intact.
std::optional<std::string> consumeValue(std::string_view& s) {
  if (s.empty() || s.front() != '"') {
    std::string_view token = consumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    out.push_back(c);
  }
  return std::nullopt;  // no closing quote
}

struct Param {
  std::string name;  // lower case
  std::string value;
};

// Parses the parameters after a media type ("; a=b; c=\"d\""). Parameters read
// before a malformed one are kept in out; the result tells whether all of s read.
bool parseParams(std::string_view s, std::vector<Param>& out) {
  for (;;) {
    s = skipBlanks(s);
    if (s.empty()) return true;
    if (s.front() != ';') return false;
    s = skipBlanks(s.substr(1));
    if (s.empty()) return true;  // a trailing ";"
    std::string_view name = consumeToken(s);
    if (name.empty()) return false;
    s = skipBlanks(s);
    if (s.empty() || s.front() != '=') return false;
    s = skipBlanks(s.substr(1));
    auto value = consumeValue(s);
    if (!value) return false;
    out.push_back(Param{base::toLower(name), std::move(*value)});
  }
}

const std::string* findParam(const std::vector<Param>& params, std::string_view name) {
  for (const auto& p : params) {
    if (p.name == name) return &p.value;
  }
  return nullptr;
}

using ParamMap = std::map<std::string, std::string, std::less<>>;

// An RFC 2231 extended value: charset'language'percent-encoded-text. Only UTF-8 and
// US-ASCII texts are taken.
std::optional<std::string> decodeExtendedValue(std::string_view v) {
  size_t q1 = v.find('\'');
  if (q1 == npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == npos) return std::nullopt;
  std::string charset = base::toLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return percentDecode(v.substr(q2 + 1), false);
}

const std::string* lookup(const ParamMap& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? nullptr : &it->second;
}

// The value of a parameter with RFC 2231 forms folded in: "name*" (extended) wins
// over "name"; otherwise continuations "name*0", "name*1*", ... are joined.
std::optional<std::string> paramValue(const ParamMap& params, const std::string& name) {
  if (const std::string* ext = lookup(params, name + "*")) {
    if (auto decoded = decodeExtendedValue(*ext)) return decoded;
  }
  std::string joined;
  bool any = false;
  for (size_t n = 0;; ++n) {
    std::string piece = name + "*" + std::to_string(n);
    if (const std::string* v = lookup(params, piece)) {
      joined += *v;
    } else if (const std::string* e = lookup(params, piece + "*")) {
      auto decoded = n == 0 ? decodeExtendedValue(*e) : percentDecode(*e, false);
      if (decoded) joined += *decoded;
    } else {
      break;
    }
    any = true;
  }
  if (any) return joined;
  if (const std::string* plain = lookup(params, name)) return *plain;
  return std::nullopt;
}

struct Disposition {
  std::string type;  // lower case, for example "form-data"
  ParamMap params;   // names in lower case
};

// Parses a Content-Disposition value; nullopt when it is malformed (then the part
// has no usable name). A parameter given twice with different values is malformed.
std::optional<Disposition> parseDisposition(std::string_view v) {
  size_t semi = v.find(';');
  std::string_view type = trimBlanks(v.substr(0, semi));
  std::string_view rest = type;
  if (consumeToken(rest).empty() || !rest.empty()) return std::nullopt;
  std::vector<Param> list;
  if (semi != npos && !parseParams(v.substr(semi), list)) return std::nullopt;
  Disposition d{base::toLower(type), {}};
  for (auto& p : list) {
    auto [it, added] = d.params.try_emplace(std::move(p.name), p.value);
    if (!added && it->second != p.value) return std::nullopt;
  }
  return d;
}

// --- multipart ---------------------------------------------------------------

const Header* findHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return &h;
  }
  return nullptr;
}

// Reads the header lines of a part starting at pos up to and including the empty
// line; pos ends on the first byte of the part's data. Lines may end in CRLF or LF;
// a line starting with a blank continues the previous header. Header blocks longer
// than kPartHeaderLimit are refused.
bool readPartHeaders(std::string_view body, size_t& pos, std::vector<Header>& out) {
  const size_t limit = std::min(body.size(), pos + kPartHeaderLimit);
  for (;;) {
    size_t nl = body.find('\n', pos);
    if (nl == npos || nl >= limit) return false;
    std::string_view line = body.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) return true;
    if (isBlank(line.front())) {
      if (out.empty()) return false;
      out.back().value += ' ';
      out.back().value += trimBlanks(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == npos) return false;
    std::string_view name = trimBlanks(line.substr(0, colon));
    if (name.empty()) return false;
    out.push_back(Header{std::string(name), std::string(trimBlanks(line.substr(colon + 1)))});
  }
}

// rest is what follows "--boundary" on its line (line end included, if any).
bool isCloseRest(std::string_view rest) {
  if (!rest.starts_with("--")) return false;
  rest = skipBlanks(rest.substr(2));
  return rest.empty() || rest == "\r\n" || rest == "\n";
}

bool isOpenRest(std::string_view rest) {
  rest = skipBlanks(rest);
  return rest == "\r\n" || rest == "\n";
}

// The line of body that starts at pos, with its "\n" if it has one.
std::string_view lineAt(std::string_view body, size_t pos) {
  size_t nl = body.find('\n', pos);
  return body.substr(pos, nl == npos ? npos : nl - pos + 1);
}

// Files a finished part into the form. Parts that are not form-data or carry no
// name are left out; a part with a non-empty file name is a file.
void addPart(MultipartForm& form, const std::vector<Header>& headers, std::string_view data) {
  const Header* cd = findHeader(headers, "Content-Disposition");
  if (cd == nullptr) return;
  auto disposition = parseDisposition(cd->value);
  if (!disposition || disposition->type != "form-data") return;
  auto name = paramValue(disposition->params, "name");
  if (!name || name->empty()) return;
  auto filename = paramValue(disposition->params, "filename");
  if (!filename || filename->empty()) {
    form.values.emplace_back(std::move(*name), std::string(data));
    return;
  }
  const Header* ct = findHeader(headers, "Content-Type");
  form.files.push_back(UploadedFile{std::move(*name), std::move(*filename),
                                    ct != nullptr ? ct->value : std::string(), std::string(data)});
}

// --- extensions ----------------------------------------------------------------

struct ExtType {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array kExtTypes{
    ExtType{"html", "text/html; charset=utf-8"},
    ExtType{"htm", "text/html; charset=utf-8"},
    ExtType{"css", "text/css; charset=utf-8"},
    ExtType{"js", "text/javascript; charset=utf-8"},
    ExtType{"mjs", "text/javascript; charset=utf-8"},
    ExtType{"json", "application/json"},
    ExtType{"map", "application/json"},
    ExtType{"webmanifest", "application/manifest+json"},
    ExtType{"txt", "text/plain; charset=utf-8"},
    ExtType{"md", "text/markdown; charset=utf-8"},
    ExtType{"xml", "application/xml"},
    ExtType{"csv", "text/csv; charset=utf-8"},
    ExtType{"svg", "image/svg+xml"},
    ExtType{"png", "image/png"},
    ExtType{"jpg", "image/jpeg"},
    ExtType{"jpeg", "image/jpeg"},
    ExtType{"gif", "image/gif"},
    ExtType{"webp", "image/webp"},
    ExtType{"ico", "image/x-icon"},
    ExtType{"bmp", "image/bmp"},
    ExtType{"avif", "image/avif"},
    ExtType{"woff", "font/woff"},
    ExtType{"woff2", "font/woff2"},
    ExtType{"ttf", "font/ttf"},
    ExtType{"otf", "font/otf"},
    ExtType{"eot", "application/vnd.ms-fontobject"},
    ExtType{"pdf", "application/pdf"},
    ExtType{"zip", "application/zip"},
    ExtType{"gz", "application/gzip"},
    ExtType{"tar", "application/x-tar"},
    ExtType{"wasm", "application/wasm"},
    ExtType{"mp3", "audio/mpeg"},
    ExtType{"wav", "audio/wav"},
    ExtType{"ogg", "audio/ogg"},
    ExtType{"mp4", "video/mp4"},
    ExtType{"webm", "video/webm"},
    ExtType{"doc", "application/msword"},
    ExtType{"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    ExtType{"xls", "application/vnd.ms-excel"},
    ExtType{"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    ExtType{"ppt", "application/vnd.ms-powerpoint"},
    ExtType{"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
};

}  // namespace

// --- percent-decoding and URL-encoded forms -------------------------------------

std::optional<std::string> percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<models::KeyValues> parseUrlEncoded(std::string_view s) {
  models::KeyValues out;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view piece = s.substr(0, amp);
    s = amp == npos ? std::string_view() : s.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    auto key = percentDecode(piece.substr(0, eq), true);
    auto value = percentDecode(eq == npos ? std::string_view() : piece.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// --- content types ---------------------------------------------------------------

TargetParts splitTarget(std::string_view target) {
  TargetParts out;
  if (base::startsWithIgnoreCase(target, "http://") ||
      base::startsWithIgnoreCase(target, "https://")) {
    // Past the scheme and the authority, which ends at the path or the query.
    const size_t authority = target.find("//") + 2;
    const size_t end = target.find_first_of("/?", authority);
    target = end == npos ? std::string_view() : target.substr(end);
    if (target.empty() || target.front() == '?') {
      out.path = "/";
      if (!target.empty()) out.query = target.substr(1);
      return out;
    }
  }
  const size_t q = target.find('?');
  out.path = target.substr(0, q);
  if (q != npos) out.query = target.substr(q + 1);
  return out;
}

BodyKind bodyKindOf(std::string_view contentType) {
  std::string type = base::toLower(trimBlanks(contentType.substr(0, contentType.find(';'))));
  std::string_view t = type;
  if (t.empty()) return BodyKind::Unsupported;
  if (t.ends_with("json")) return BodyKind::Json;
  if (t == "application/x-www-form-urlencoded") return BodyKind::UrlEncoded;
  if (t.starts_with("multipart/form-data")) return BodyKind::Multipart;
  if (t == "text/xml" || t == "application/xml" || t.ends_with("+xml")) return BodyKind::Xml;
  return BodyKind::Unsupported;
}

std::optional<std::string> contentTypeParam(std::string_view contentType, std::string_view name) {
  size_t semi = contentType.find(';');
  if (semi == npos) return std::nullopt;
  std::vector<Param> params;
  parseParams(contentType.substr(semi), params);  // what read before a fault still counts
  if (const std::string* v = findParam(params, base::toLower(name))) return *v;
  return std::nullopt;
}

// --- multipart forms (RFC 7578 on RFC 2046) ----------------------------------------

std::optional<MultipartForm> parseMultipart(std::string_view body, std::string_view boundary) {
  // A boundary cannot hold a line break; refusing one keeps the delimiter search
  // below linear (its first byte never recurs inside it).
  if (boundary.empty() || boundary.find_first_of("\r\n") != npos) return std::nullopt;
  const std::string dash = "--" + std::string(boundary);
  MultipartForm form;

  // The first delimiter line; lines before it are preamble. Its line end decides
  // whether the rest of the body uses CRLF or bare LF.
  size_t pos = 0;
  bool bareLf = false;
  for (size_t start = 0;;) {
    if (start >= body.size()) return std::nullopt;
    std::string_view line = lineAt(body, start);
    if (line.starts_with(dash)) {
      std::string_view rest = line.substr(dash.size());
      if (isCloseRest(rest)) return form;  // a form without parts
      if (isOpenRest(rest)) {
        bareLf = !rest.ends_with("\r\n");
        pos = start + line.size();
        break;
      }
    }
    start += line.size();
  }

  const std::string delimiter = (bareLf ? "\n" : "\r\n") + dash;
  for (;;) {
    std::vector<Header> headers;
    if (!readPartHeaders(body, pos, headers)) return std::nullopt;

    // The part's data runs to the next delimiter that stands as a boundary: followed
    // by "-", a blank or a line end. Others are ordinary data.
    size_t at = pos;
    size_t after = 0;
    for (;;) {
      at = body.find(delimiter, at);
      if (at == npos) return std::nullopt;
      after = at + delimiter.size();
      if (after >= body.size()) return std::nullopt;  // the delimiter line is cut off
      char next = body[after];
      if (next == '-' || isBlank(next) || next == '\r' || next == '\n') break;
      ++at;
    }
    std::string_view data = body.substr(pos, at - pos);
    std::string_view rest = lineAt(body, after);
    bool closing = isCloseRest(rest);
    if (!closing && !isOpenRest(rest)) return std::nullopt;
    addPart(form, headers, data);
    if (closing) return form;  // an epilogue after the closing delimiter is ignored
    pos = after + rest.size();
  }
}

// --- XML -------------------------------------------------------------------------

namespace {

// Whether the document stays within kXmlMaxItems and kXmlMaxDepth. The count is
// an upper bound of what the reader would build: every start tag, attribute
// ("=" inside a tag), CDATA section and markup declaration counts, and so does
// every "<" inside a declaration. Comments and processing instructions, which the
// reader skips, are skipped here the same way (to their first terminator). Text
// cannot hold a "<" of its own, and the text nodes between tags are at most one
// more than the tags.
bool withinXmlBounds(std::string_view body) {
  size_t items = 0;
  size_t depth = 0;
  size_t i = 0;
  auto skipPast = [&](std::string_view end, size_t from) {
    size_t at = body.find(end, from);
    i = at == npos ? body.size() : at + end.size();
  };
  while ((i = body.find('<', i)) != npos) {
    std::string_view rest = body.substr(i);
    if (rest.starts_with("<!--")) {
      skipPast("-->", i + 4);
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      if (++items > kXmlMaxItems) return false;
      skipPast("]]>", i + 9);
      continue;
    }
    if (rest.starts_with("<?")) {
      skipPast("?>", i + 2);
      continue;
    }
    if (rest.starts_with("<!")) {  // a declaration: its inner markup counts item by item
      if (++items > kXmlMaxItems) return false;
      i += 2;
      continue;
    }
    if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      skipPast(">", i + 2);
      continue;
    }
    // A start tag, to its ">" outside quoted attribute values.
    if (++items > kXmlMaxItems || ++depth > kXmlMaxDepth) return false;
    char quote = 0;
    size_t j = i + 1;
    for (; j < body.size(); ++j) {
      char c = body[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '=') {
        if (++items > kXmlMaxItems) return false;
      } else if (c == '>') {
        if (body[j - 1] == '/') --depth;  // <empty/>
        break;
      }
    }
    i = j + 1;
    if (i >= body.size()) break;
  }
  return true;
}

}  // namespace

bool parseXmlValues(std::string_view body, models::KeyValues& out) {
  if (!withinXmlBounds(body)) return false;
  try {
    pugi::xml_document doc;
    pugi::xml_parse_result result =
        doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    if (!result) return false;
    pugi::xml_node root = doc.document_element();
    if (!root) return false;
    models::KeyValues values;
    for (pugi::xml_node child : root.children()) {
      if (child.type() != pugi::node_element) continue;
      // Elements are matched by their local name: a namespace prefix is dropped.
      std::string_view name = child.name();
      if (size_t colon = name.find(':'); colon != npos) name.remove_prefix(colon + 1);
      // The element's own character data; nested elements do not add to it.
      std::string text;
      for (pugi::xml_node part : child.children()) {
        if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata)
          text += part.value();
      }
      values.emplace_back(std::string(name), std::move(text));
    }
    for (auto& kv : values) out.push_back(std::move(kv));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// --- file types --------------------------------------------------------------------

std::string_view contentTypeForPath(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == npos) return "application/octet-stream";
  std::string ext = base::toLower(name.substr(dot + 1));
  for (const auto& e : kExtTypes) {
    if (e.ext == ext) return e.type;
  }
  return "application/octet-stream";
}

// --- downloads --------------------------------------------------------------------

namespace {

// A run of decimal digits; a value past the int64 range stays at its maximum, so a
// huge last position still means "to the end". nullopt when s is empty or holds
// anything but digits.
std::optional<int64_t> rangeNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : s) {
    if (!isAsciiDigit(c)) return std::nullopt;
    const int digit = c - '0';
    v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;
  }
  return v;
}

// RFC 8187 attr-char: what a percent-encoded parameter value keeps as it is.
bool isAttrChar(char c) {
  constexpr std::string_view kMarks = "!#$&+-.^_`|~";
  return isAsciiLetter(c) || isAsciiDigit(c) || kMarks.find(c) != npos;
}

// The number of continuation bytes a UTF-8 lead byte announces (0 for any other).
size_t utf8Tail(unsigned char lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF7) return 3;
  return 0;
}

bool isUtf8Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

ByteRange byteRange(std::string_view header, int64_t size) {
  const ByteRange whole;
  if (size <= 0) return whole;
  std::string_view s = trimBlanks(header);
  if (!base::startsWithIgnoreCase(s, "bytes=")) return whole;
  s.remove_prefix(6);

  // The range set is a comma-separated list; empty elements are allowed and skipped.
  std::string_view spec;
  int specs = 0;
  base::forEachListElement(s, [&](std::string_view element) {
    spec = element;
    return ++specs < 2;  // more than one: answered whole
  });
  if (specs != 1) return whole;

  const size_t dash = spec.find('-');
  if (dash == npos) return whole;
  if (dash == 0) {  // "-n": the last n bytes
    const auto n = rangeNumber(spec.substr(1));
    if (!n) return whole;
    if (*n == 0) return {ByteRange::kUnsatisfiable, 0, 0};
    return {ByteRange::kPartial, size - std::min(*n, size), size - 1};
  }
  const auto first = rangeNumber(spec.substr(0, dash));
  const std::string_view lastText = spec.substr(dash + 1);
  const auto last = lastText.empty() ? std::optional<int64_t>(std::numeric_limits<int64_t>::max())
                                     : rangeNumber(lastText);
  if (!first || !last || *last < *first) return whole;
  if (*first >= size) return {ByteRange::kUnsatisfiable, 0, 0};
  return {ByteRange::kPartial, *first, std::min(*last, size - 1)};
}

std::string contentDisposition(std::string_view filename) {
  std::string out = "attachment; filename=\"";
  bool plain = true;
  for (size_t i = 0; i < filename.size(); ++i) {
    const char c = filename[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      // One '_' per character beyond ASCII: a UTF-8 lead byte takes its continuation
      // bytes along; a byte out of place counts as a character of its own.
      for (size_t k = utf8Tail(u);
           k > 0 && i + 1 < filename.size() && isUtf8Continuation(filename[i + 1]); --k) {
        ++i;
      }
      out += '_';
      plain = false;
      continue;
    }
    if (u < 0x20 || u == 0x7f) {
      out += '_';
      plain = false;
      continue;
    }
    if (c == '"' || c == '\\') {
      // Escaped as a quoted-pair, which not every client undoes: the extended form
      // follows too.
      out += '\\';
      plain = false;
    }
    out += c;
  }
  out += '"';
  if (plain) return out;
  out += "; filename*=UTF-8''";
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : filename) {
    if (isAttrChar(c)) {
      out += c;
    } else {
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    }
  }
  return out;
}

}  // namespace web
