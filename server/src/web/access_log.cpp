/*
 * Writes one line per request to standard output: time, status, latency, client address, method,
 * path and error text. write() drops the skipped paths, has formatInto() build the line in a
 * buffer owned by the thread, and then sends it, taking a shared lock only when the line is longer
 * than PIPE_BUF. Colour is decided once, in the constructor, and the formatting only reads that
 * flag.
 */
#include "web/access_log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/settings.h"
#include "web/ctx.h"

namespace web {

namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kBlue = "\x1b[34m";
constexpr const char* kMagenta = "\x1b[35m";
constexpr const char* kCyan = "\x1b[36m";

const char* statusColour(int status) {
  if (status >= 200 && status < 300) return kGreen;
  if (status >= 300 && status < 400) return kBlue;
  if (status >= 400 && status < 500) return kYellow;
  // Everything outside 200 to 499 lands here, so 1xx statuses are red as well as 5xx.
  return kRed;
}

const char* methodColour(std::string_view m) {
  if (m == "GET") return kCyan;
  if (m == "POST") return kGreen;
  if (m == "PUT") return kYellow;
  if (m == "DELETE") return kRed;
  if (m == "HEAD") return kMagenta;
  if (m == "OPTIONS") return kBlue;
  return kReset;
}

// The local time of day as "15:04:05", recomputed once per second on each thread.
std::string_view clockText() {
  // The cache is per thread, so it needs no lock. The returned view points into it and its text
  // changes when the same thread calls again in a later second, so copy it at once, as formatInto
  // does.
  thread_local time_t second = -1;
  thread_local char text[16] = {};
  thread_local size_t length = 0;
  const time_t now = ::time(nullptr);
  if (now != second) {
    struct tm tm {};
    localtime_r(&now, &tm);
    length = strftime(text, sizeof text, "%H:%M:%S", &tm);
    second = now;
  }
  return {text, length};
}

// Number of code points in a UTF-8 text (for padding by characters).
size_t codePoints(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the two-byte micro
  // sign counts as one.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Writes the fractional part of v/10^prec with trailing zeros removed.
std::string fraction(uint64_t v, int prec, uint64_t* whole) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  *whole = v / pow;
  uint64_t frac = v % pow;
  if (frac == 0) return "";
  // Filled from the right so that leading zeros survive: 1050 with prec 3 gives whole 1 and ".05".
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // A write may accept only part of the text, so the loop goes on from where it stopped. On
    // failure errno is left for the caller.
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::mutex writeMu;

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Adding 1 before negating avoids overflow for the smallest int64_t, whose positive counterpart
  // does not fit.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u == 0) return "0s";
  uint64_t whole = 0;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    std::string f = fraction(u, 3, &whole);
    out = std::to_string(whole) + f + "\xC2\xB5s";
  } else if (u < 1000000000) {
    std::string f = fraction(u, 6, &whole);
    out = std::to_string(whole) + f + "ms";
  } else {
    uint64_t secsTotal = u / 1000000000;
    uint64_t h = secsTotal / 3600, m = (secsTotal / 60) % 60;
    // The remainder within the minute supplies seconds and fraction together: 90.5 s gives m = 1
    // and "30.5s", so "1m30.5s". Minutes are kept after hours even when zero, as in "1h0m0s".
    std::string f = fraction(u % 60000000000ull, 9, &whole);
    std::string s = std::to_string(whole) + f + "s";
    if (h > 0)
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + s;
    else if (m > 0)
      out = std::to_string(m) + "m" + s;
    else
      out = s;
  }
  return neg ? "-" + out : out;
}

AccessLog::AccessLog() {
  colour_ = ::isatty(STDOUT_FILENO) == 1 && base::setting("TERM") != "dumb" &&
            base::setting("NO_COLOR") != "1";
}

bool AccessLog::skipped(std::string_view path) {
  return path.starts_with("/_app") || path == "/favicon.ico" || path.starts_with("/fonts/");
}

std::string AccessLog::format(const Ctx& ctx, std::chrono::nanoseconds latency) const {
  std::string line;
  formatInto(line, ctx, latency);
  return line;
}

void AccessLog::formatInto(std::string& line, const Ctx& ctx,
                           std::chrono::nanoseconds latency) const {
  char status[16];
  const auto [statusEnd, err] = std::to_chars(status, status + sizeof status, ctx.res.status);
  (void)err;
  const std::string lat = formatDuration(latency);
  const size_t width = codePoints(lat);
  const bool failed = !ctx.errorText().empty();

  line.clear();
  line.reserve(96 + ctx.path().size() + ctx.errorText().size());
  line += clockText();
  line += " | ";
  if (colour_) line += statusColour(ctx.res.status);
  line.append(status, statusEnd);
  if (colour_) line += kReset;
  line += " | ";
  // Right-aligns the latency in 13 characters; counting bytes would shift lines that contain the
  // micro sign. Longer values are not cut.
  if (width < 13) line.append(13 - width, ' ');
  line += lat;
  line += " | ";
  line += ctx.ip();
  line += " | ";
  if (colour_) line += methodColour(ctx.method());
  line += ctx.method();
  if (colour_) line += kReset;
  line += " | ";
  line += ctx.path();
  line += " | ";
  if (colour_ && failed) line += kRed;
  line += failed ? std::string_view(ctx.errorText()) : std::string_view("-");
  if (colour_ && failed) line += kReset;
  line += '\n';
}

void AccessLog::write(const Ctx& ctx, std::chrono::nanoseconds latency) const {
  if (skipped(ctx.path())) return;
  thread_local std::string line;  // each thread reuses its own line's memory
  formatInto(line, ctx, latency);
  bool ok;
  if (line.size() <= PIPE_BUF) {
    // One write of at most PIPE_BUF bytes is never interleaved with another on a
    // pipe, and the kernel keeps whole writes apart on files and terminals: lines of
    // concurrent requests stay whole without a lock.
    ok = writeAll(STDOUT_FILENO, line);
  } else {
    // A line this long may take several writes, so long lines wait for one another here.
    std::lock_guard lock(writeMu);
    ok = writeAll(STDOUT_FILENO, line);
  }
  // Saved at once, since the string work below may change errno; it is used only when the write
  // failed.
  const int err = errno;
  // clear() keeps the capacity, so without this each thread would hold on to the memory of its
  // longest line.
  if (line.capacity() > 64 * 1024) line = std::string();  // after a rare long line
  if (ok) return;
  std::string report = std::string("Failed to write access log: ") + std::strerror(err) + "\n";
  // Standard error is tried only when standard output refuses the report too.
  if (!writeAll(STDOUT_FILENO, report)) writeAll(STDERR_FILENO, report);
}

}  // namespace web
