// Strict framing of requests: the checks that decide, before a request is handled,
// where it ends, so that nothing a client sends can be read as part of another
// request (request smuggling).
//
// scanHead looks at the bytes a connection has buffered for its next request: the
// head is the request line and the header lines up to and including the empty
// line. A header line that begins with a blank (obsolete line folding) is refused,
// since parsers disagree on what it continues.
//
// checkFraming looks at the parsed header fields: a Transfer-Encoding other than a
// single "chunked" (the only coding this server reads), or an HTTP/1.1 request
// without exactly one Host, is faulty and answered 400 with the connection closed.
// An HTTP/1.0 request with Transfer-Encoding is read, but its connection is closed
// after the answer.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "web/ctx.h"

namespace web {

struct HeadScan {
  size_t length = 0;    // bytes of the complete head, 0 while it is incomplete
  bool folded = false;  // a header line begins with a blank
  bool bareLf = false;  // a line ends in LF alone (the parser refuses it)
};

// Scans bytes (the start of a connection's buffer) for a complete head. from is
// where an earlier scan of a shorter prefix stopped (0 the first time); the scan
// goes on from a few bytes before it.
HeadScan scanHead(std::string_view bytes, size_t from = 0);

enum class Framing {
  kSound,
  kCloseAfter,  // readable, but the connection ends after the answer
  kFaulty,      // answered 400, connection closed
};

// version as Beast gives it: 10 for HTTP/1.0, 11 for HTTP/1.1.
Framing checkFraming(unsigned version, const std::vector<Header>& headers);

}  // namespace web
