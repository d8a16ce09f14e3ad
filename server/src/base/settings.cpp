/*
 * Reads environment variables with getenv and copies each value into a string, so what a caller
 * holds does not change with the environment.
 */
#include "base/settings.h"

#include <cstdlib>

namespace base {

std::string setting(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string settingOr(const char* name, const char* fallback) {
  std::string v = setting(name);
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace base
