#include "web/framing.h"

#include "base/ascii.h"

namespace web {

HeadScan scanHead(std::string_view bytes, size_t from) {
  HeadScan scan;
  // Step back so that a line end split over two reads is seen whole.
  size_t i = from > 3 ? from - 3 : 0;
  for (; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    if (i == 0 || bytes[i - 1] != '\r') {
      scan.bareLf = true;
      return scan;
    }
    // A line ends at i. An empty line (CRLF right after the previous CRLF) ends
    // the head; a line that begins with a blank continues a header line.
    if (i >= 3 && bytes[i - 2] == '\n' && bytes[i - 3] == '\r') {
      scan.length = i + 1;
      return scan;
    }
    if (i + 1 < bytes.size() && (bytes[i + 1] == ' ' || bytes[i + 1] == '\t')) {
      scan.folded = true;
      return scan;
    }
  }
  return scan;
}

Framing checkFraming(unsigned version, const std::vector<Header>& headers) {
  size_t hosts = 0;
  bool hasCoding = false;
  size_t codings = 0;
  bool chunkedOnly = true;
  for (const Header& h : headers) {
    if (base::equalsIgnoreCase(h.name, "Host")) {
      ++hosts;
    } else if (base::equalsIgnoreCase(h.name, "Transfer-Encoding")) {
      hasCoding = true;
      // A comma-separated list, possibly over several fields; empty elements count
      // for nothing.
      base::forEachListElement(h.value, [&](std::string_view item) {
        ++codings;
        if (!base::equalsIgnoreCase(item, "chunked")) chunkedOnly = false;
        return true;
      });
    }
  }
  if (hosts > 1 || (version >= 11 && hosts == 0)) return Framing::kFaulty;
  if (hasCoding && (codings != 1 || !chunkedOnly)) return Framing::kFaulty;
  if (hasCoding && version < 11) return Framing::kCloseAfter;
  return Framing::kSound;
}

}  // namespace web
