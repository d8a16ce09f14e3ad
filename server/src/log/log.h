// The process log: one line per message on standard error, prefixed with the local
// date and time ("2006/01/02 15:04:05 "). Fatal lines end the process with status 1.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace logging {

void line(std::string_view message);
[[noreturn]] void fatal(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace logging
