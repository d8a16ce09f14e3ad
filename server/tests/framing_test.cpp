// Strict framing: where a head ends, folded lines, and the Transfer-Encoding and
// Host rules.
#include "web/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace web {
namespace {

// length counts the bytes up to and including the blank line. A fold or a bare line feed leaves it
// at 0, so 0 alone doesn't mean that more bytes are needed: the two flags have to be looked at as
// well.
TEST(ScanHead, Table) {
  struct Case {
    std::string bytes;
    size_t length;  // 0: incomplete
    bool folded;
    bool bareLf;
  };
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Blanks within a value or just before its line end are no fold. Only a space or tab that opens
  // a header line is.
  const std::string blanks = "GET / HTTP/1.1\r\nX-A: value with  blanks \r\nHost: x\r\n\r\n";
  // The plain request is 16 + 9 + 2 = 27 bytes, and the length stays 27 when a second request
  // follows it. A head that lacks just the last line feed is still incomplete.
  const std::vector<Case> cases = {
      {get, get.size(), false, false},
      {get + "GET /next HTTP/1.1\r\n", get.size(), false, false},  // pipelined: the first only
      {"GET / HTTP/1.1\r\nHost: x\r\n", 0, false, false},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", 0, false, false},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n  continued\r\nHost: x\r\n\r\n", 0, true, false},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n\tcontinued\r\n\r\n", 0, true, false},
      {blanks, blanks.size(), false, false},
      {"GET / HTTP/1.1\nHost: x\n\n", 0, false, true},
      {"GET / HTTP/1.1\r\nHost: x\n\r\n", 0, false, true},
      {"\r\n\r\nGET / HTTP/1.1\r\n", 4, false, false},  // the parser refuses the empty head
      {"", 0, false, false},
  };
  for (const auto& c : cases) {
    HeadScan s = scanHead(c.bytes);
    EXPECT_EQ(s.length, c.length) << c.bytes;
    EXPECT_EQ(s.folded, c.folded) << c.bytes;
    EXPECT_EQ(s.bareLf, c.bareLf) << c.bytes;
  }
}

// Fed piece by piece, as reads deliver it, the scan finds what a whole scan finds,
// also when the line ends or a fold are split between reads.
TEST(ScanHead, PieceByPiece) {
  for (const std::string head : {"GET / HTTP/1.1\r\nHost: x\r\nX-B: 2\r\n\r\n",
                                 "GET / HTTP/1.1\r\nX-A: 1\r\n continued\r\n\r\n"}) {
    const HeadScan whole = scanHead(head);
    // The bound head.size() + step lets the last round reach the whole head when its size is no
    // multiple of step: 10 bytes in steps of 4 give prefixes of 4, 8 and 10.
    for (size_t step = 1; step <= 5; ++step) {
      HeadScan s;
      size_t scanned = 0;
      for (size_t n = step; n < head.size() + step; n += step) {
        std::string_view prefix = std::string_view(head).substr(0, std::min(n, head.size()));
        // Each call gets the head from its first byte plus the count already scanned, so length is
        // still measured from the start. With step 1 the closing \r\n\r\n arrives over four calls,
        // so the scan has to recognise an end that began before scanned.
        s = scanHead(prefix, scanned);
        scanned = prefix.size();
        // The first verdict ends the feeding, and that call's result is the one compared with the
        // whole scan.
        if (s.length != 0 || s.folded || s.bareLf) break;
      }
      EXPECT_EQ(s.length, whole.length) << head << " step " << step;
      EXPECT_EQ(s.folded, whole.folded) << head << " step " << step;
    }
  }
}

// Version 11 needs exactly one Host, which may be empty; version 10 may have none but not two.
// Transfer-Encoding must come down to a single "chunked" over all its headers, whatever its case
// and the blanks around it.
TEST(CheckFraming, Table) {
  struct Case {
    unsigned version;
    std::vector<Header> headers;
    Framing want;
  };
  const Header host{"Host", "x"};
  // Empty list elements are skipped, so "chunked," is sound, while an entirely empty value names
  // no coding and is faulty. "xchunked" shows that the whole word is compared, not its ending.
  // Under version 10, chunked has a verdict of its own, kCloseAfter.
  const std::vector<Case> cases = {
      {11, {host}, Framing::kSound},
      {11, {host, {"Transfer-Encoding", "chunked"}}, Framing::kSound},
      {11, {host, {"transfer-encoding", " CHUNKED "}}, Framing::kSound},
      {11, {host, {"Transfer-Encoding", "gzip"}}, Framing::kFaulty},
      {11, {host, {"Transfer-Encoding", "gzip, chunked"}}, Framing::kFaulty},
      {11, {host, {"Transfer-Encoding", "chunked, identity"}}, Framing::kFaulty},
      {11, {host, {"Transfer-Encoding", "chunked, chunked"}}, Framing::kFaulty},
      {11,
       {host, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}},
       Framing::kFaulty},
      {11, {host, {"Transfer-Encoding", "xchunked"}, {"Content-Length", "5"}}, Framing::kFaulty},
      {11, {host, {"Transfer-Encoding", "chunked;ext=1"}}, Framing::kFaulty},
      {11, {host, {"Transfer-Encoding", ""}}, Framing::kFaulty},
      {11, {host, {"Transfer-Encoding", "chunked,"}}, Framing::kSound},  // empty elements
      {11, {}, Framing::kFaulty},                                        // no Host
      {11, {host, {"HOST", "y"}}, Framing::kFaulty},                     // two Hosts
      {11, {{"host", ""}}, Framing::kSound},
      {10, {}, Framing::kSound},
      {10, {host, host}, Framing::kFaulty},
      {10, {{"Transfer-Encoding", "chunked"}}, Framing::kCloseAfter},
      {10, {{"Transfer-Encoding", "gzip"}}, Framing::kFaulty},
  };
  // The cases carry no names, so a failure is reported by its position, counted from 0.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(checkFraming(cases[i].version, cases[i].headers), cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace web
