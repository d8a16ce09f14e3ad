// The static front end and the fallback route.
//
// staticFront sends the file of the request path under the front-end folder: a
// folder's path sends its index.html; no listings, ranges or compression. Files
// under _app/immutable/ (named by their content's hash) are marked cacheable for a
// year, index pages "no-cache", other files carry no cache header. The path is
// percent-decoded and opened beneath the folder only (dot segments and symbolic
// links can never leave it). The bytes go from the file to the socket, never
// through memory. When there is no such file the stage hands on without answering.
//
// fallback answers what no route answered with the folder's index.html, else the
// plain-text 404; API paths (isApiPath) it leaves to App::noRoute, which answers
// 405 where the path has routes for other methods and a JSON 404 where it has none.
#pragma once

#include <sys/stat.h>

#include <string>

namespace web {

class Ctx;

// The front-end folder, relative to the working directory.
inline constexpr const char* kFrontEndDir = "../build";

void staticFront(Ctx& ctx);
void fallback(Ctx& ctx);

// Opens the regular file at relPath beneath the folder root (openat2 with
// RESOLVE_BENEATH); a folder yields its index.html. The descriptor, or -1 when
// there is no readable regular file. servedName and info receive the name and stat
// of the file opened.
int openBeneathFile(const std::string& root, const std::string& relPath, std::string* servedName,
                    struct stat* info);

}  // namespace web
