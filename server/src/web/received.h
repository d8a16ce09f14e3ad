// A request as Beast parsed it, turned into the request handlers see. The server
// and the request reader's fuzz target both read requests through it, so that they
// cannot drift apart.
#pragma once

#include <boost/beast/http.hpp>
#include <string>
#include <utility>
#include <vector>

#include "web/ctx.h"
#include "web/parsing.h"

namespace web {

// The header fields of a parsed head, in order.
template <class Fields>
std::vector<Header> headerList(const Fields& fields) {
  std::vector<Header> headers;
  headers.reserve(16);
  for (const auto& f : fields) {
    headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  return headers;
}

// Method, path and query of the target (also one in absolute form), the headers
// and the body, which is moved out of parsed.
inline void fillRequest(Request& req,
                        boost::beast::http::request<boost::beast::http::string_body>& parsed,
                        std::vector<Header> headers) {
  req.method = std::string(parsed.method_string());
  const TargetParts parts = splitTarget(parsed.target());
  req.path = std::string(parts.path);
  req.query = std::string(parts.query);
  req.headers = std::move(headers);
  req.body = std::move(parsed.body());
}

}  // namespace web
