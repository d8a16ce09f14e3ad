// The boxed start-up banner printed on standard output once the server listens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace api {

std::string bannerText(const std::string& appName, const std::string& host, uint16_t port,
                       size_t handlers, int pid);
void printBanner(const std::string& appName, const std::string& host, uint16_t port,
                 size_t handlers);

}  // namespace api
