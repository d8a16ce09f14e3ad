/*
 * Builds the start-up box as one string and writes it in one go. The text rows are padded to
 * kInner characters first, and only then framed, so the sides line up. Widths are counted in
 * bytes, which equals columns for ASCII text.
 */
#include "api/banner.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace api {

namespace {

constexpr size_t kInner = 49;  // characters between the box sides

// An odd space goes to the right: a 10-character name leaves 39, split 19 and 20. Longer text is
// neither padded nor cut.
std::string centred(const std::string& s) {
  size_t pad = s.size() < kInner ? kInner - s.size() : 0;
  return std::string(pad / 2, ' ') + s + std::string(pad - pad / 2, ' ');
}

// "Label ....... value" filling width characters.
std::string dotted(const std::string& label, const std::string& value, size_t width) {
  // The 2 is for the blanks around the dots: "PID" and "1234" in 22 use 9, leaving 13 dots.
  size_t used = label.size() + value.size() + 2;
  size_t dots = used < width ? width - used : 1;
  return label + " " + std::string(dots, '.') + " " + value;
}

// Two dotted columns side by side, filling the inner width.
std::string pair(const std::string& left, const std::string& right) {
  // 1 + 22 + 2 + 22 + 2 = 49, so both columns must be 22 wide to fill kInner.
  std::string row(1, ' ');
  row.append(left).append(2, ' ').append(right).append(2, ' ');
  return row;
}

std::string horizontal(size_t n) {
  // The line character takes several bytes in UTF-8, so it is appended as a string n times.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\u2500";
  return s;
}

}  // namespace

std::string bannerText(const std::string& appName, const std::string& host, uint16_t port,
                       size_t handlers, int pid) {
  std::vector<std::string> rows = {
      centred(appName),
      centred("http://" + host + ":" + std::to_string(port)),
      centred("(bound on host " + host + " and port " + std::to_string(port) + ")"),
      std::string(kInner, ' '),
      pair(dotted("Handlers", std::to_string(handlers), 22), dotted("Processes", "1", 22)),
      pair(dotted("PID", std::to_string(pid), 22), std::string(22, ' ')),
  };
  std::string out = "\n \u250c" + horizontal(kInner) + "\u2510 \n";
  for (const auto& r : rows) out += " \u2502" + r + "\u2502 \n";
  out += " \u2514" + horizontal(kInner) + "\u2518 \n\n";
  return out;
}

void printBanner(const std::string& appName, const std::string& host, uint16_t port,
                 size_t handlers) {
  std::string text = bannerText(appName, host, port, handlers, static_cast<int>(::getpid()));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace api
