// The request reader: a connection's bytes read as the server reads them, request
// after request: the head scan with its limit, Beast's parser with the header and
// body limits, the framing checks, then the request as handlers see it (path,
// query, headers, body kind). Input: the bytes a client sends.
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "web/ctx.h"
#include "web/framing.h"
#include "web/received.h"
#include "web/server.h"

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Reads one request from the front of in; false when the connection would end here
// (refused, incomplete, or the last request).
bool readOne(std::string_view& in) {
  web::HeadScan scan = web::scanHead(in);
  if (scan.folded) return false;                       // 400
  if (scan.length == 0 && !scan.bareLf) return false;  // incomplete: 431 past the limit, else waits
  if (scan.length > web::kHeaderLimit) return false;   // 431: the whole head over the limit

  http::request_parser<http::string_body> parser;
  parser.header_limit(web::kHeaderLimit);
  parser.body_limit(web::kBodyLimit);
  beast::error_code ec;
  size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
  if (ec || !parser.is_header_done()) return false;
  require(scan.length == 0 || used == scan.length);
  require(used <= in.size());
  in.remove_prefix(used);

  std::vector<web::Header> headers = web::headerList(parser.get());
  const web::Framing framing = web::checkFraming(parser.get().version(), headers);
  if (framing == web::Framing::kFaulty) return false;
  const auto declared = parser.content_length();
  if (declared && *declared > web::kBodyLimit) return false;

  while (!parser.is_done()) {
    used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    require(used <= in.size());
    in.remove_prefix(used);
    if (ec && ec != http::error::need_more) return false;  // 400 or 413
    if (used == 0) return false;  // the body stops short: the server would wait for more
  }
  http::request<http::string_body> req = parser.release();
  require(req.body().size() <= web::kBodyLimit);
  if (declared) require(req.body().size() == *declared);

  web::Ctx ctx;
  web::fillRequest(ctx.req, req, std::move(headers));
  (void)ctx.query("q");
  (void)web::bodyKindOf(ctx.header("Content-Type"));
  (void)web::contentTypeParam(ctx.header("Content-Type"), "boundary");
  return framing == web::Framing::kSound && req.keep_alive();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty() && readOne(in)) {
  }
  return 0;
}
