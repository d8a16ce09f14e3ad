// The text of a failed system call in the form the process log uses:
// "<op> <path>: <reason>", the system's reason with a lower-case first letter,
// for example "mkdir ../data/users: permission denied".
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string systemError(std::string_view op, std::string_view path, int err);

}  // namespace base
