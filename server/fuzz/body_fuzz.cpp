// The body binder: a request body read into a record by its content type (JSON,
// URL-encoded form, multipart form, XML), as handlers bind bodies. Input: the first
// byte picks the content type, the rest is the body. A record that binds is written
// as JSON, and that JSON must bind again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/codec.h"
#include "models/records.h"
#include "web/ctx.h"

namespace {

constexpr const char* kTypes[] = {
    "application/json",
    "application/x-www-form-urlencoded",
    "multipart/form-data; boundary=B",
    "application/xml",
};

template <class R>
void bindAndRoundTrip(web::Ctx& ctx) {
  R rec;
  models::Arrival arrivals[models::fieldCount<R>()] = {};
  if (!ctx.bind(rec, models::kAllFields, arrivals)) return;
  const std::string encoded = models::toJson(rec);
  R again;
  if (!models::bindJson(encoded, again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  web::Ctx ctx;
  ctx.req.headers.push_back({"Content-Type", kTypes[data[0] % 4]});
  ctx.req.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  bindAndRoundTrip<models::Card>(ctx);
  bindAndRoundTrip<models::User>(ctx);
  (void)ctx.formFile("file");
  (void)ctx.formValue("parent_id");
  return 0;
}
