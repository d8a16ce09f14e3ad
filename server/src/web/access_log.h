// The access log: one line per request on standard output, written when its answer
// is complete:
//
//   15:04:05 | 200 |      1.234ms | 127.0.0.1 | GET | /api/health | -
//
// Status, method and error are coloured only when standard output is a terminal,
// TERM is not "dumb" and NO_COLOR is not "1". Lines of concurrent requests never
// interleave. Front-end asset paths (/_app..., /favicon.ico, /fonts/...) are not
// logged.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace web {

class Ctx;

class AccessLog {
 public:
  // Decides colouring from the environment and standard output.
  AccessLog();
  explicit AccessLog(bool colour) : colour_(colour) {}

  static bool skipped(std::string_view path);
  // The line for a finished request, with its line end.
  std::string format(const Ctx& ctx, std::chrono::nanoseconds latency) const;
  // The same into line, whose memory is reused.
  void formatInto(std::string& line, const Ctx& ctx, std::chrono::nanoseconds latency) const;
  void write(const Ctx& ctx, std::chrono::nanoseconds latency) const;

 private:
  bool colour_;
};

// A duration as text with a unit, the way Go prints it: "0s", "850ns", "12.5µs",
// "1.234567ms", "2.5s", "1m30s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace web
