// Reading a whole file into memory.
#pragma once

#include <optional>
#include <string>

namespace base {

// The whole text of the regular file at path; nullopt when it cannot be opened, is
// not a regular file (a folder, a device; a FIFO is turned away without waiting for
// a writer), cannot be read to its end, or is too large to hold in memory.
std::optional<std::string> readRegularFile(const std::string& path);
// The same for a file opened already (with O_NONBLOCK, for a FIFO); the descriptor
// stays open.
std::optional<std::string> readRegularFile(int fd);

}  // namespace base
