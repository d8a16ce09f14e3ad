// The text pieces of the HTTP layer: percent-decoding, URL-encoded and multipart
// forms, content types and XML bodies.

#include "web/parsing.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace web {
namespace {

using namespace std::string_literals;

// --- percent-decoding ------------------------------------------------------------

TEST(PercentDecode, Table) {
  // The flag plus decides whether "+" means a space, as it does in form data, or stands for
  // itself.
  struct Case {
    std::string in;
    bool plus;
    std::optional<std::string> want;
  };
  // One bad escape refuses the whole input: in "%%41" the first "%" is followed by "%4", which is
  // not two hex digits, and the valid "%41" behind it does not help. "%2B" gives "+" even with
  // plus set, so a decoded "+" is not turned into a space afterwards. The s suffix on "\0z" keeps
  // the NUL, which would otherwise end the literal at length 0.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"%41", false, "A"},
      {"%4a%4A", false, "JJ"},
      {"x%20y", true, "x y"},
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},
      {"%2B", true, "+"},
      {"%00z", false, "\0z"s},
      {"%e2%82%ac", false, "\xe2\x82\xac"},
      {"%", true, std::nullopt},
      {"%4", true, std::nullopt},
      {"ab%", true, std::nullopt},
      {"%zz", true, std::nullopt},
      {"%%41", true, std::nullopt},
      {"%4g", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // An optional holding "" is not equal to nullopt, so an empty result and a refusal cannot pass
    // for each other.
    EXPECT_EQ(percentDecode(c.in, c.plus), c.want) << "input: " << c.in;
  }
}

// --- request targets ---------------------------------------------------------------

TEST(SplitTarget, Table) {
  // A target without "?" and one that ends in "?" both give an empty query; the result does not
  // tell them apart.
  struct Case {
    std::string target, path, query;
  };
  // The first "?" ends the path and later ones belong to the query, so "/a?b?c" gives "/a" and
  // "b?c". An http or https prefix, in any case, is removed together with its host, port and user,
  // and an empty path then becomes "/". What follows the host is not normalised: "//double" keeps
  // both slashes and "/API/X/" its capitals. Another scheme is not recognised, and the target
  // stays whole as the path.
  const std::vector<Case> cases = {
      {"/api/health", "/api/health", ""},
      {"/api/health?", "/api/health", ""},
      {"/api/x?a=1&b=2", "/api/x", "a=1&b=2"},
      {"/a?b?c", "/a", "b?c"},
      {"*", "*", ""},
      {"http://host/api/health", "/api/health", ""},
      {"HTTPS://Host:8443/API/X/?q=1", "/API/X/", "q=1"},
      {"http://host", "/", ""},
      {"http://host?x=1", "/", "x=1"},
      {"http://user@host:80//double", "//double", ""},
      {"httpx://host/a", "httpx://host/a", ""},
  };
  for (const auto& c : cases) {
    const TargetParts got = splitTarget(c.target);
    EXPECT_EQ(got.path, c.path) << c.target;
    EXPECT_EQ(got.query, c.query) << c.target;
  }
}

// Names and values are both decoded, with "+" as a space, and a bad escape in either one refuses
// the whole input, including the pairs read before it.
TEST(ParseUrlEncoded, Table) {
  using KV = models::KeyValues;
  struct Case {
    std::string in;
    std::optional<KV> want;
  };
  // Empty pieces between "&" signs are skipped, but a piece with an empty name, "=v", is kept. The
  // first "=" splits a pair, so "a=1=2" is a with the value "1=2". "flag" and "k=" both give an
  // empty value, and a repeated name gives one pair for each time it occurs.
  const std::vector<Case> cases = {
      {"", KV{}},
      {"a=1&b=x%20y&c=+", KV{{"a", "1"}, {"b", "x y"}, {"c", " "}}},
      {"&&a=1&", KV{{"a", "1"}}},
      {"flag", KV{{"flag", ""}}},
      {"k=", KV{{"k", ""}}},
      {"=v", KV{{"", "v"}}},
      {"a=1=2", KV{{"a", "1=2"}}},
      {"a=1&a=2", KV{{"a", "1"}, {"a", "2"}}},
      {"na%6De=J%C3%BCrgen+M", KV{{"name", "J\xc3\xbcrgen M"}}},
      {"a=1&b=%zz", std::nullopt},
      {"%zz=1&a=1", std::nullopt},
      {"a=%", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseUrlEncoded(c.in), c.want) << "input: " << c.in;
  }
}

// --- content types -------------------------------------------------------------------

TEST(BodyKindOf, Table) {
  // The kind is chosen from the type in front of the first ";", without surrounding blanks and
  // without regard to case.
  struct Case {
    std::string in;
    BodyKind want;
  };
  // The "+json" and "+xml" endings count as JSON and XML. Otherwise the whole type has to match,
  // so "application/jsonx" is unsupported, and so is "multipart/mixed", although it has a
  // boundary. In "; boundary=json" the type is empty, and the parameter cannot stand in for it.
  const std::vector<Case> cases = {
      {"application/json", BodyKind::Json},
      {"Application/JSON; charset=utf-8", BodyKind::Json},
      {"  application/json  ", BodyKind::Json},
      {"application/vnd.api+json", BodyKind::Json},
      {"application/x-www-form-urlencoded", BodyKind::UrlEncoded},
      {"application/x-www-form-urlencoded; charset=UTF-8", BodyKind::UrlEncoded},
      {"multipart/form-data; boundary=abc", BodyKind::Multipart},
      {"MULTIPART/FORM-DATA;boundary=abc", BodyKind::Multipart},
      {"text/xml", BodyKind::Xml},
      {"application/xml; charset=utf-8", BodyKind::Xml},
      {"application/atom+xml", BodyKind::Xml},
      {"text/plain", BodyKind::Unsupported},
      {"multipart/mixed; boundary=abc", BodyKind::Unsupported},
      {"application/x-www-form-urlencodedx", BodyKind::Unsupported},
      {"application/jsonx", BodyKind::Unsupported},
      {"", BodyKind::Unsupported},
      {"; boundary=json", BodyKind::Unsupported},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bodyKindOf(c.in), c.want) << "input: " << c.in;
  }
}

// This is where the boundary for parseMultipart can be read from, so a value that cannot be used
// is reported as absent and not as an empty string.
TEST(ContentTypeParam, Table) {
  struct Case {
    std::string in;
    std::string name;
    std::optional<std::string> want;
  };
  // Parameter names compare without regard to case on both sides, but as a whole: "xboundary" is
  // not "boundary". Inside quotes ";" and "=" are plain text and a backslash escapes a quote, so
  // "a b;c=d" comes back as one value. The first of two equal names wins, and a piece without "="
  // is passed over. An empty value and a quote that never closes both give nullopt.
  const std::vector<Case> cases = {
      {"multipart/form-data; boundary=abc", "boundary", "abc"},
      {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "boundary",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
      {R"(multipart/form-data; boundary="quoted \"value\"")", "boundary", R"(quoted "value")"},
      {R"(multipart/form-data; boundary="a b;c=d")", "boundary", "a b;c=d"},
      {"multipart/form-data; BOUNDARY=x", "boundary", "x"},
      {"multipart/form-data; boundary=x", "Boundary", "x"},
      {"multipart/form-data; charset=utf-8; boundary=zz", "boundary", "zz"},
      {"multipart/form-data; boundary = spaced ", "boundary", "spaced"},
      {"multipart/form-data; boundary=first; boundary=second", "boundary", "first"},
      {"multipart/form-data; boundary=b; junk", "boundary", "b"},
      {"multipart/form-data", "boundary", std::nullopt},
      {"multipart/form-data; charset=utf-8", "boundary", std::nullopt},
      {"multipart/form-data; boundary=", "boundary", std::nullopt},
      {R"(multipart/form-data; boundary="unterminated)", "boundary", std::nullopt},
      {"multipart/form-data; xboundary=a", "boundary", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contentTypeParam(c.in, c.name), c.want) << "input: " << c.in;
  }
}

// The lookup uses the path text alone; none of these files has to exist.
TEST(ContentTypeForPath, Table) {
  struct Case {
    std::string path;
    std::string want;
  };
  // The ending after the last dot decides, in any case: "app.js.map" is looked up as map, not js,
  // and "archive.tar.gz" as gz. A dot in a directory name does not count, so "dir.v1/README" has
  // no ending. No ending, a trailing dot, an unknown ending and an empty path all fall back to
  // application/octet-stream.
  const std::vector<Case> cases = {
      {"../build/index.html", "text/html; charset=utf-8"},
      {"a/b/INDEX.HTM", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"app.js.map", "application/json"},
      {"notes.md", "text/markdown; charset=utf-8"},
      {"avatar.PNG", "image/png"},
      {"photo.jpeg", "image/jpeg"},
      {"photo.Jpg", "image/jpeg"},
      {"icon.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"font.woff2", "font/woff2"},
      {"archive.tar.gz", "application/gzip"},
      {"report.pdf", "application/pdf"},
      {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"site.webmanifest", "application/manifest+json"},
      {"clip.webm", "video/webm"},
      {"README", "application/octet-stream"},
      {"dir.v1/README", "application/octet-stream"},
      {".env", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"x.unknown", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contentTypeForPath(c.path), c.want) << "path: " << c.path;
  }
}

// --- XML -------------------------------------------------------------------------------

TEST(ParseXmlValues, Table) {
  using KV = models::KeyValues;
  struct Case {
    std::string in;
    std::optional<KV> want;  // nullopt: the parse fails
  };
  // The children of the root become the pairs; the root's own name does not appear. An element
  // gives its direct text only, so in "<a>x<b>y</b>z</a>" the value is "xz" and the nested b
  // yields no pair. Namespace prefixes and attributes are dropped. Blanks inside an element are
  // kept, while those between elements add nothing. "<r/>" reads as an empty list, but an empty
  // body fails.
  const std::vector<Case> cases = {
      {"<user><name>Ann</name><email>a@x.io</email></user>",
       KV{{"name", "Ann"}, {"email", "a@x.io"}}},
      {"<?xml version=\"1.0\"?>\n<r>\n  <tag>a</tag>\n  <tag>b</tag>\n</r>",
       KV{{"tag", "a"}, {"tag", "b"}}},
      {"<r><a>x<b>y</b>z</a></r>", KV{{"a", "xz"}}},
      {"<r><a><![CDATA[<not> & markup]]></a></r>", KV{{"a", "<not> & markup"}}},
      {"<r><a>Tom &amp; Jerry &#x41;</a></r>", KV{{"a", "Tom & Jerry A"}}},
      {"<r><a> spaced </a><b/></r>", KV{{"a", " spaced "}, {"b", ""}}},
      {"<r xmlns:p=\"urn:x\"><p:name k=\"v\">N</p:name></r>", KV{{"name", "N"}}},
      {"<r/>", KV{}},
      {"", std::nullopt},
      {"not xml", std::nullopt},
      {"<r><a>open</r>", std::nullopt},
      {"<r><a>1</a>", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new list for each case, so that values from an earlier body cannot show up in this one.
    KV got;
    bool ok = parseXmlValues(c.in, got);
    EXPECT_EQ(ok, c.want.has_value()) << "input: " << c.in;
    // EXPECT_EQ does not stop the test, so want is checked again before it is dereferenced.
    if (ok && c.want) {
      EXPECT_EQ(got, *c.want) << "input: " << c.in;
    }
  }
}

// The bounds of the XML reader: a body of many tiny elements, or one nested very
// deep, is unreadable; bodies of ordinary shape and size still read, also when
// their text, comments or CDATA hold many "<".
TEST(ParseXmlValues, Bounds) {
  // Reserving the full length first avoids repeated reallocation for the bodies of several
  // megabytes below.
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    out.reserve(piece.size() * n);
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // Only the verdict matters here; the values read are thrown away.
  auto readable = [](const std::string& body) {
    models::KeyValues kv;
    return parseXmlValues(body, kv);
  };
  const size_t n = kXmlMaxItems;
  struct Case {
    std::string name;
    std::string body;
    bool readable;
  };
  // The root counts too: "<r>" with n - 1 children makes exactly n items and reads, one more child
  // makes n + 1 and fails. Ten attributes of the same name still read, so the case with n of them
  // fails by their number and not by the repetition. The large text is 300000 times 14 bytes,
  // about 4.2 million, yet holds two elements, so length alone is no reason to refuse.
  const std::vector<Case> cases = {
      {"a million empty elements", "<r>" + repeat("<a/>", 1000000) + "</r>", false},
      {"elements just within the bound", "<r>" + repeat("<a/>", n - 1) + "</r>", true},
      {"one element over the bound", "<r>" + repeat("<a/>", n) + "</r>", false},
      {"attributes count like elements", "<r " + repeat("a=\"\" ", n) + "/>", false},
      {"attributes within the bound", "<r><a " + repeat("b=\"1\" ", 10) + "/></r>", true},
      {"nesting at the depth bound",
       repeat("<a>", kXmlMaxDepth) + "x" + repeat("</a>", kXmlMaxDepth), true},
      {"nesting one deeper",
       repeat("<a>", kXmlMaxDepth + 1) + "x" + repeat("</a>", kXmlMaxDepth + 1), false},
      {"siblings do not add depth", "<r>" + repeat("<a><b>1</b></a>", 100) + "</r>", true},
      {"many \"<\" inside CDATA, comments and instructions",
       "<?xml version=\"1.0\"?><!--" + repeat("<c/>", n) + "--><r><a><![CDATA[" +
           repeat("<x/>", n) + "]]></a><?pi " + repeat("<y/>", n) + "?></r>",
       true},
      {"quoted \">\" and \"<\" in attribute values",
       "<r><a k='>" + repeat("<z/>", n) + "' j=\"'\">v</a></r>", true},
      {"a declaration's inner markup counts",
       "<!DOCTYPE r [" + repeat("<!ENTITY e \"x\">", n) + "]><r/>", false},
      {"a large text value", "<r><name>" + repeat("Ann &amp; Bob ", 300000) + "</name></r>", true},
  };
  for (const auto& c : cases) {
    // The name is printed and not the body, which may run to megabytes.
    EXPECT_EQ(readable(c.body), c.readable) << c.name;
  }
}

// --- multipart ---------------------------------------------------------------------------

// A form as one line of text, so that a case states its whole expected result.
std::string describe(const MultipartForm& form) {
  std::string out;
  // Values come before files whatever their order in the body, so the text shows the order within
  // each group but not between the two. In the first case below, note follows the file in the body
  // and precedes it here. A form without parts gives "".
  for (const auto& [k, v] : form.values) out += "value[" + k + "]=" + v + ";";
  for (const auto& f : form.files) {
    out += "file[" + f.field + "|" + f.filename + "|" + f.contentType + "]=" + f.data + ";";
  }
  return out;
}

// Part data that holds line ends, NUL bytes and texts that come close to the
// delimiter "\r\n--XyZ" without being one.
const std::string kBinary =
    "\x89PNG\r\n\x1a\n\0\0\r\n--XyZW\r\n--Xy\r\nx--XyZ\r\n\n--XyZ--\r\n\r\n--"s;

// The line break in front of a delimiter belongs to the delimiter, not to the data. A part whose
// header block is followed directly by "\r\n--XyZ" therefore has an empty value, as note does in
// the first case.
TEST(ParseMultipart, Table) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> want;  // describe() of the form; nullopt: malformed
  };
  // Two outcomes need telling apart: a part that has no usable name or is not form-data is skipped
  // and the rest still read, while broken structure refuses the whole body. "--XyZW" inside a part
  // is data, but "--XyZ-x" is junk after a delimiter and refuses. kBinary holds "\n--XyZ--" as
  // data in a body with CRLF line ends, whereas the bare LF case takes "\n--XyZ" as a delimiter,
  // so the line ends in use decide. Filenames keep their directories: "dir/Photo.PNG" is handed on
  // as sent.
  const std::vector<Case> cases = {
      {"file and fields",
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"parent_id\"\r\n\r\n"
       "abc\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"file\"; filename=\"dir/Photo.PNG\"\r\n"
       "Content-Type: image/png\r\n\r\n"
       "bytes\r\n"
       "--XyZ\r\n"
       "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
       "\r\n"
       "--XyZ--\r\n",
       "value[parent_id]=abc;value[note]=;file[file|dir/Photo.PNG|image/png]=bytes;"},
      {"binary data with line ends, NULs and near-delimiters",
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n\r\n" +
           kBinary + "\r\n--XyZ--",
       "file[file|a.bin|]=" + kBinary + ";"},
      {"escaped quote and unescaped backslashes in a quoted filename",
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"say "
       "\\\"hi\\\".txt\"\r\n\r\n"
       "1\r\n--XyZ\r\nContent-Disposition: form-data; name=\"g\"; "
       "filename=\"C:\\dir\\x.txt\"\r\n\r\n"
       "2\r\n--XyZ--\r\n",
       "file[f|say \"hi\".txt|]=1;file[g|C:\\dir\\x.txt|]=2;"},
      {"filename* wins over filename",
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fallback.txt\"; "
       "filename*=UTF-8''%E2%82%AC%20rates.txt\r\n\r\nx\r\n--XyZ--\r\n",
       "file[file|\xe2\x82\xac rates.txt|]=x;"},
      {"filename* in an unknown charset falls back to filename",
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"plain.txt\"; "
       "filename*=KOI8-R''%C1.txt\r\n\r\nx\r\n--XyZ--\r\n",
       "file[file|plain.txt|]=x;"},
      {"unquoted tokens, header names in any case, extra headers",
       "--XyZ\r\ncontent-disposition: Form-Data; NAME=file; filename=a.txt\r\n"
       "CONTENT-TYPE: text/plain\r\nX-Other: 1\r\n\r\nhello\r\n--XyZ--\r\n",
       "file[file|a.txt|text/plain]=hello;"},
      {"missing closing delimiter",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n",
       std::nullopt},
      {"parts without a name, or not form-data, are skipped",
       "--XyZ\r\nContent-Disposition: form-data; filename=\"x.txt\"\r\n\r\nskip\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"\"\r\n\r\nskip\r\n"
       "--XyZ\r\nContent-Disposition: attachment; name=\"att\"\r\n\r\nskip\r\n"
       "--XyZ\r\nContent-Type: text/plain\r\n\r\nskip\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"kept\"\r\n\r\nyes\r\n--XyZ--\r\n",
       "value[kept]=yes;"},
      {"preamble and epilogue",
       "This is the preamble.\r\n--XyZ is not it\r\n\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ--\r\nepilogue\r\n--XyZ\r\n",
       "value[a]=1;"},
      {"empty filename is a plain value",
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"\"\r\n"
       "Content-Type: application/octet-stream\r\n\r\n\r\n--XyZ--\r\n",
       "value[file]=;"},
      {"bare LF line ends",
       "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nline1\nline2\n--XyZ\n"
       "Content-Disposition: form-data; name=\"b\"; filename=\"b.txt\"\n\nB\n--XyZ--\n",
       "value[a]=line1\nline2;file[b|b.txt|]=B;"},
      {"blanks after a delimiter, folded header line",
       "--XyZ  \r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\n1\r\n--XyZ-- \r\n",
       "value[a]=1;"},
      {"a form without parts", "--XyZ--\r\n", ""},
      {"repeated fields keep their order",
       "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n1\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n2\r\n--XyZ--",
       "value[t]=1;value[t]=2;"},
      {"no delimiter at all", "just some text\r\n", std::nullopt},
      {"empty body", "", std::nullopt},
      {"junk after a delimiter",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XyZ-x\r\n", std::nullopt},
      {"header line without a colon",
       "--XyZ\r\nContent-Disposition form-data\r\n\r\n1\r\n--XyZ--\r\n", std::nullopt},
      {"headers never end", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n",
       std::nullopt},
      {"duplicate disposition parameter makes the part nameless",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"; name=\"b\"\r\n\r\n1\r\n--XyZ--\r\n",
       ""},
  };
  for (const auto& c : cases) {
    auto form = parseMultipart(c.body, "XyZ");
    // ASSERT and not EXPECT: past this line a parsed form implies that want has a value, which the
    // dereference below relies on.
    ASSERT_EQ(form.has_value(), c.want.has_value()) << c.name;
    if (form) {
      EXPECT_EQ(describe(*form), *c.want) << c.name;
    }
  }
}

// A part's header block has its own limit, counted from the part's first header
// line to its empty line; the data after it may be of any length.
TEST(ParseMultipart, PartHeaderLimit) {
  // Builds a body whose only part has a header block of exactly headerBytes, followed by 100000
  // bytes of data, which must not count.
  auto bodyWith = [](size_t headerBytes) {
    // "X-Pad: " + padding + "\r\n" + disposition line + "\r\n" make headerBytes.
    const std::string disposition = "Content-Disposition: form-data; name=\"a\"\r\n";
    // The fixed text is 42 bytes of disposition line and 11 of "X-Pad: " with its two line ends,
    // 53 together, so a block of 1000 bytes takes 947 of padding. headerBytes must be at least 53,
    // or the unsigned subtraction wraps round.
    const size_t fixed = disposition.size() + std::string("X-Pad: \r\n\r\n").size();
    return "--B\r\n" + disposition + "X-Pad: " + std::string(headerBytes - fixed, 'p') +
           "\r\n\r\n" + std::string(100000, 'd') + "\r\n--B--\r\n";
  };
  // Exactly at the limit is still read; the call with one byte more, below, is refused.
  auto atLimit = parseMultipart(bodyWith(kPartHeaderLimit), "B");
  ASSERT_TRUE(atLimit);
  ASSERT_EQ(atLimit->values.size(), 1u);
  EXPECT_EQ(atLimit->values[0].second.size(), 100000u);
  EXPECT_FALSE(parseMultipart(bodyWith(kPartHeaderLimit + 1), "B"));
  // A folded line counts with its continuation.
  std::string folded = "--B\r\nContent-Disposition: form-data;\r\n name=\"a\";\r\n x=\"" +
                       std::string(kPartHeaderLimit, 'f') + "\"\r\n\r\nv\r\n--B--\r\n";
  // The padding sits in a continuation line and the first line is short, so this body would get
  // through if only the first lines were counted.
  EXPECT_FALSE(parseMultipart(folded, "B"));
}

TEST(ParseMultipart, RefusesUnusableBoundaries) {
  // With an empty boundary the delimiters would be "--" and "----", and this body has both in
  // place. The refusal must therefore come from the boundary and not from the body; the "a\rb"
  // call below is built the same way.
  std::string body = "--\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n----\r\n";
  EXPECT_FALSE(parseMultipart(body, ""));
  EXPECT_FALSE(parseMultipart("--a\rb\r\n\r\n\r\n--a\rb--", "a\rb"));
}

// Every prefix of a valid body: all but the complete one (up to its closing
// delimiter) are malformed; nothing reads past the end (checked by the sanitizers).
TEST(ParseMultipart, EveryPrefixOfAValidBody) {
  // The near-delimiters in kBinary are written for "XyZ", so under this boundary they are ordinary
  // data. The charset of filename* is in lower case here, unlike in the table, and must be
  // accepted as well.
  const std::string body =
      "preamble\r\n--B0undary\r\n"
      "Content-Disposition: form-data; name=\"parent_id\"\r\n\r\n"
      "0123456789abcdef01234567\r\n"
      "--B0undary\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename*=utf-8''r%C3%A9sum%C3%A9.pdf\r\n"
      "Content-Type: application/pdf\r\n\r\n" +
      kBinary + "\r\n--B0undary--\r\n";
  const auto full = parseMultipart(body, "B0undary");
  ASSERT_TRUE(full);
  const std::string want = describe(*full);
  EXPECT_EQ(want,
            "value[parent_id]=0123456789abcdef01234567;file[file|r\xc3\xa9sum\xc3\xa9.pdf|"
            "application/pdf]=" +
                kBinary + ";");
  // The offset just past the closing delimiter. rfind cannot be misled by kBinary, whose "--XyZ--"
  // carries another boundary.
  const size_t closedAt = body.rfind("--B0undary--") + std::string("--B0undary--").size();
  // Counting up to and including body.size() takes in the empty prefix and the complete body.
  for (size_t n = 0; n <= body.size(); ++n) {
    auto form = parseMultipart(std::string_view(body).substr(0, n), "B0undary");
    // Before closedAt the closing delimiter is incomplete and the prefix must be refused. After it
    // only the final "\r\n" can be missing; there the test leaves open whether the prefix is
    // accepted, but demands that an accepted one gives the full form.
    if (n < closedAt) {
      EXPECT_FALSE(form) << "prefix length " << n;
    } else if (form) {
      EXPECT_EQ(describe(*form), want) << "prefix length " << n;
    }
  }
}

// Random damage to a valid body: the parser either refuses it or gives parts whose
// bytes all come from the body.
TEST(ParseMultipart, GarbledBodies) {
  const std::string base =
      "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n"
      "--q\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.txt\"\r\n\r\n"
      "\r\n--q-\r\n--\r\n\r\n--q--\r\n";
  // Characters with a role in the syntax, so that edits tend to hit delimiters, quoting and
  // parameters. The s suffix keeps the NUL at the end as one of them.
  const std::string alphabet = "-\r\n\"q;=:\\ a*'%\0"s;
  // The fixed seed, and the use of rng() directly without a library distribution, give the same
  // 3000 bodies on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string body = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    // The emptiness check keeps the modulo below from dividing by zero.
    for (int e = 0; e < edits && !body.empty(); ++e) {
      size_t at = rng() % body.size();
      switch (rng() % 3) {
        case 0: body[at] = alphabet[rng() % alphabet.size()]; break;
        // Removes one to eight bytes; erase stops by itself at the end of the string.
        case 1: body.erase(at, 1 + rng() % 8); break;
        default: body.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      }
    }
    auto form = parseMultipart(body, "q");
    // A refusal is a valid outcome for a damaged body; only accepted forms are checked further.
    if (!form) continue;
    for (const auto& [k, v] : form->values) {
      // An empty value passes, since find locates "" at 0. Names are checked for not being empty
      // only, because unescaping can turn them into text that does not occur in the body.
      EXPECT_NE(body.find(v), std::string::npos);
      EXPECT_FALSE(k.empty());
    }
    for (const auto& f : form->files) {
      EXPECT_NE(body.find(f.data), std::string::npos);
      EXPECT_FALSE(f.field.empty());
      // A part with an empty filename is a plain value, so none may appear among the files.
      EXPECT_FALSE(f.filename.empty());
    }
  }
}

// Bodies near the 4 MiB limit built to stress the delimiter search and the
// parameter reading; a quadratic scan would not finish in any reasonable time.
TEST(ParseMultipart, LargeAdversarialBodies) {
  // Each piece is 8 bytes and matches the whole delimiter before the "W" breaks it off, so 4 MiB
  // hold 524288 false starts.
  std::string nearMisses;
  while (nearMisses.size() < (4u << 20)) nearMisses += "\r\n--XyZW";
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n" +
      nearMisses + "\r\n--XyZ--\r\n";
  auto form = parseMultipart(body, "XyZ");
  ASSERT_TRUE(form);
  ASSERT_EQ(form->files.size(), 1u);
  // The near misses must come back byte for byte, with nothing cut at any of them.
  EXPECT_EQ(form->files[0].data, nearMisses);

  // Many parameters: read while the part's headers stay within their limit,
  // refused at once past it.
  std::string params;
  // The pieces "name*0=x", "name*1=x" and so on are numbered without a gap and join into one name.
  // The 200 bytes left over make room for the start of the line, the line ends and the last piece,
  // which may overshoot the loop's bound.
  for (int i = 0; params.size() < kPartHeaderLimit - 200; ++i) {
    params += "; name*" + std::to_string(i) + "=x";
  }
  body = "--XyZ\r\nContent-Disposition: form-data" + params + "\r\n\r\nv\r\n--XyZ--";
  form = parseMultipart(body, "XyZ");
  ASSERT_TRUE(form);
  ASSERT_EQ(form->values.size(), 1u);
  // The name is checked to be made of "x" alone, so no piece's number or separator has slipped
  // into it; its length shows that hundreds of pieces were joined.
  EXPECT_EQ(form->values[0].first.find_first_not_of('x'), std::string::npos);
  EXPECT_GT(form->values[0].first.size(), 500u);
  while (params.size() < (2u << 20)) params += "; name*" + std::to_string(params.size()) + "=x";
  // The same part again, now with at least 2 MiB of parameters, far more than the header block may
  // hold.
  body = "--XyZ\r\nContent-Disposition: form-data" + params + "\r\n\r\nv\r\n--XyZ--";
  EXPECT_FALSE(parseMultipart(body, "XyZ"));

  // Each line starts like a closing delimiter but lacks its second dash, so all 599187 lines must
  // be passed over as preamble.
  std::string preamble;
  while (preamble.size() < (4u << 20)) preamble += "--XyZ-\n";
  // Only the last line closes the form. It is valid but has no parts, hence the empty description.
  form = parseMultipart(preamble + "--XyZ--", "XyZ");
  ASSERT_TRUE(form);
  EXPECT_EQ(describe(*form), "");
}

}  // namespace
}  // namespace web
