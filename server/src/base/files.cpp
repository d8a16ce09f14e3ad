#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace base {

std::optional<std::string> readRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; fstat then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text = readRegularFile(fd);
  ::close(fd);
  return text;
}

std::optional<std::string> readRegularFile(int fd) {
  struct stat st {};
  std::optional<std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    try {
      text.emplace();
      text->reserve(static_cast<size_t>(st.st_size));
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          text->append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
          break;
        } else if (errno != EINTR) {
          text.reset();
          break;
        }
      }
    } catch (const std::bad_alloc&) {  // a file too large to hold in memory
      text.reset();
    }
  }
  return text;
}

}  // namespace base
