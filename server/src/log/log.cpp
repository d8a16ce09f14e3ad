/*
 * Writes each message to standard error as one timestamped line, built in full before the lock is
 * taken, and ends the process after a fatal one.
 */
#include "log/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace logging {

namespace {
std::mutex mu;
}

void line(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char prefix[32];
  size_t n = strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(prefix, n);
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(mu);
  // One write per line, so lines of concurrent writers never mix.
  size_t off = 0;
  while (off < out.size()) {
    ssize_t w = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    // A partial write continues from off; on failure the rest of the line is dropped.
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

void fatal(std::string_view message) {
  line(message);
  // _Exit does not flush stdio buffers, so pending standard output would be lost without this.
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace logging
