/*
 * Turns patterns into segment lists when routes are added, then finds routes by comparing those
 * segments with the split request path. Registration order decides which route wins, since lookup
 * is a linear scan from the caller's index. The same matcher serves dispatch, which wants the
 * parameter values, and the listing of allowed methods, which passes null for them. Lookups only
 * read the table and take no lock, so adding routes must not overlap with them.
 */
#include "web/router.h"

#include <algorithm>
#include <array>

namespace web {

namespace {

// The segments of path into out (emptied first, its memory kept).
void splitInto(std::string_view path, std::vector<std::string_view>& out) {
  // "/a/b/" and "/a/b" are the same path; "/" has no segments.
  out.clear();
  // One slash at most is dropped from each end, so inner doubled slashes survive as empty
  // segments: "/a//b" gives "a", "", "b".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The returned views point into path, so its text must outlive them.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  splitInto(path, out);
  return out;
}

}  // namespace

void Router::add(std::string method, std::string pattern, std::vector<Handler> chain, bool blocking,
                 SocketHandler socket, bool hashing) {
  Route r;
  r.method = std::move(method);
  r.pattern = pattern;
  r.chain = std::move(chain);
  r.blocking = blocking;
  // The hashing pool is only chosen for blocking routes, so the flag is dropped for the others.
  r.hashing = blocking && hashing;
  r.socket = socket;
  for (std::string_view seg : splitSegments(pattern)) {
    if (seg == "*") {
      r.segments.push_back({Route::Segment::Rest, ""});
    } else if (!seg.empty() && seg.front() == ':') {
      r.segments.push_back({Route::Segment::Param, std::string(seg.substr(1))});
    } else {
      r.segments.push_back({Route::Segment::Literal, base::toLower(seg)});
    }
  }
  routes_.push_back(std::move(r));
}

bool Router::matchPath(const Route& r, std::string_view path, Params* params) {
  return matchSegments(r, splitSegments(path), params);
}

bool Router::matchSegments(const Route& r, const std::vector<std::string_view>& segs,
                           Params* params) {
  const size_t n = r.segments.size();
  const bool rest = n > 0 && r.segments.back().kind == Route::Segment::Rest;
  // Most routes fail on their number of segments alone.
  if (rest ? segs.size() < n - 1 : segs.size() != n) return false;
  const size_t fixed = rest ? n - 1 : n;
  for (size_t i = 0; i < fixed; ++i) {
    const Route::Segment& s = r.segments[i];
    if (s.kind == Route::Segment::Literal) {
      if (!equalsIgnoreCase(segs[i], s.text)) return false;
    } else if (segs[i].empty()) {
      return false;
    }
  }
  if (!params) return true;
  // Reached only after a full match, so a route that fails leaves the caller's earlier values
  // untouched.
  params->clear();
  for (size_t i = 0; i < fixed; ++i) {
    if (r.segments[i].kind == Route::Segment::Param) {
      params->emplace_back(r.segments[i].text, std::string(segs[i]));
    }
  }
  if (rest) {
    // The rest of the path after the matched segments, without its leading slash.
    std::string tail;
    for (size_t k = fixed; k < segs.size(); ++k) {
      if (k > fixed) tail.push_back('/');
      tail.append(segs[k]);
    }
    params->emplace_back("*", std::move(tail));
  }
  return true;
}

const Route* Router::next(std::string_view method, std::string_view path, size_t* from,
                          Params* params) const {
  const bool head = method == "HEAD";
  // The path is split once for all the routes it is held against.
  thread_local std::vector<std::string_view> segs;
  // The thread's vector keeps views of an earlier path between calls; refilling it here first
  // means they are never read.
  splitInto(path, segs);
  for (size_t i = *from; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    if (r.method != method && !(head && r.method == "GET")) continue;
    if (matchSegments(r, segs, params)) {
      *from = i + 1;
      return &r;
    }
  }
  *from = routes_.size();
  return nullptr;
}

std::string Router::allowedMethods(std::string_view path, bool withCatchAll) const {
  static const std::array<std::string_view, 9> order = {
      "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  std::vector<std::string> have;
  auto note = [&](const std::string& m) {
    if (std::find(have.begin(), have.end(), m) == have.end()) have.push_back(m);
  };
  for (const Route& r : routes_) {
    if ((!withCatchAll && r.catchAll()) || !matchPath(r, path, nullptr)) continue;
    note(r.method);
    if (r.method == "GET") note("HEAD");
  }
  // A method outside the list ranks 9, after PATCH; the stable sort keeps several such methods in
  // registration order.
  auto rank = [&](const std::string& m) {
    auto it = std::find(order.begin(), order.end(), m);
    return static_cast<size_t>(it - order.begin());
  };
  std::stable_sort(have.begin(), have.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  std::string out;
  for (const auto& m : have) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

size_t Router::handlerCount() const {
  size_t n = 0;
  for (const Route& r : routes_) n += r.chain.size();
  return n;
}

}  // namespace web
