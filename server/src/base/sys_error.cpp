#include "base/sys_error.h"

#include <cstring>

#include "base/ascii.h"

namespace base {

std::string systemError(std::string_view op, std::string_view path, int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += lowerFirst(strerror_r(err, buf, sizeof buf));
  return out;
}

}  // namespace base
