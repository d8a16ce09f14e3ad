// The multipart form parser. Input: the boundary on the first line, then the body.
// Every part it returns must be made of bytes of the body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "web/parsing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view boundary = in.substr(0, nl);
  std::string_view body = in.substr(nl + 1);
  auto form = web::parseMultipart(body, boundary);
  if (!form) return 0;
  for (const auto& [key, value] : form->values) {
    if (key.empty() || body.find(value) == std::string_view::npos) std::abort();
  }
  for (const auto& f : form->files) {
    if (f.field.empty() || f.filename.empty()) std::abort();
    if (body.find(f.data) == std::string_view::npos) std::abort();
  }
  return 0;
}
