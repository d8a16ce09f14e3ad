// Reading settings from the process environment. A variable that is present but
// empty counts as unset everywhere.
#pragma once

#include <string>

namespace base {

// The value of the environment variable, "" when it is unset or empty.
std::string setting(const char* name);

// The value of the environment variable, or fallback when it is unset or empty.
std::string settingOr(const char* name, const char* fallback);

}  // namespace base
