// Compact JWS tokens with HMAC SHA-2, and the bearer-token request guard.
#include "middleware/auth.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <simdjson.h>

#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "json/writer.h"
#include "middleware/tokens.h"
#include "web/ctx.h"

namespace middleware {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The 6-bit value of each url-alphabet character, -1 for every other byte.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecodeTable = makeDecodeTable();

// The fixed header of every token we issue.
constexpr std::string_view kHeaderJson = R"({"alg":"HS256","typ":"JWT"})";

// The digest behind an HMAC algorithm name, or nullptr for any other name.
const EVP_MD* digestFor(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Keyed HMAC contexts of this thread, one per digest and secret (a process uses
// its two token secrets), so that a MAC costs the hashing alone: OpenSSL's one-shot
// HMAC() looks the algorithm up and sets the key up anew on every call, several
// times the work of hashing a token.
class MacContexts {
 public:
  MacContexts() = default;
  MacContexts(const MacContexts&) = delete;
  MacContexts& operator=(const MacContexts&) = delete;
  ~MacContexts() {
    for (Entry& e : entries_) EVP_MAC_CTX_free(e.ctx);
    EVP_MAC_free(mac_);
  }

  // A context ready for a MAC under secret, or nullptr when OpenSSL fails.
  EVP_MAC_CTX* ready(const EVP_MD* md, std::string_view secret) {
    for (Entry& e : entries_) {
      if (e.md == md && e.secret == secret) {
        return EVP_MAC_init(e.ctx, nullptr, 0, nullptr) == 1 ? e.ctx : nullptr;
      }
    }
    if (mac_ == nullptr) mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac_ == nullptr) return nullptr;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac_);
    if (ctx == nullptr) return nullptr;
    // An empty secret is still a valid HMAC key; hand OpenSSL a real pointer for it.
    static const unsigned char kNoKey = 0;
    const auto* key =
        secret.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(secret.data());
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                               OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md)), 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(ctx, key, secret.size(), params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
    }
    if (entries_.size() >= kMaxEntries) {
      EVP_MAC_CTX_free(entries_.front().ctx);
      entries_.erase(entries_.begin());
    }
    entries_.push_back(Entry{md, std::string(secret), ctx});
    return ctx;
  }

 private:
  static constexpr size_t kMaxEntries = 8;
  struct Entry {
    const EVP_MD* md;
    std::string secret;
    EVP_MAC_CTX* ctx;
  };
  EVP_MAC* mac_ = nullptr;
  std::vector<Entry> entries_;
};

// HMAC of data under secret; nullopt when OpenSSL fails.
std::optional<std::string> hmac(const EVP_MD* md, std::string_view secret, std::string_view data) {
  thread_local MacContexts contexts;
  EVP_MAC_CTX* ctx = contexts.ready(md, secret);
  if (ctx == nullptr) return std::nullopt;
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t outLen = 0;
  if (EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(ctx, out, &outLen, sizeof out) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out), outLen);
}

// A NumericDate as JSON: whole seconds as an integer, anything else as a number.
bool writeDate(json::Writer& w, std::string_view key, double v) {
  if (!std::isfinite(v)) return false;
  w.key(key);
  if (v == std::trunc(v) && std::fabs(v) < 9.0e18) {
    w.integer(static_cast<int64_t>(v));
  } else {
    w.number(v);
  }
  return true;
}

std::string payloadJson(const JWTClaims& c, bool& ok) {
  json::Writer w;
  w.beginObject();
  w.key("user_id").string(c.UserID);
  w.key("email").string(c.Email);
  if (c.Issuer) w.key("iss").string(*c.Issuer);
  if (c.Subject) w.key("sub").string(*c.Subject);
  if (c.Audience) {
    w.key("aud");
    if (c.Audience->size() == 1) {
      w.string(c.Audience->front());
    } else {
      w.beginArray();
      for (const auto& a : *c.Audience) w.string(a);
      w.endArray();
    }
  }
  ok = true;
  if (c.ExpiresAt) ok = ok && writeDate(w, "exp", *c.ExpiresAt);
  if (c.NotBefore) ok = ok && writeDate(w, "nbf", *c.NotBefore);
  if (c.IssuedAt) ok = ok && writeDate(w, "iat", *c.IssuedAt);
  if (c.ID) w.key("jti").string(*c.ID);
  w.endObject();
  return w.take();
}

// Parses text as one JSON document into parser; the element lives until the
// parser's next use.
simdjson::simdjson_result<simdjson::dom::element> parseJson(simdjson::dom::parser& parser,
                                                            std::string_view text) {
  return parser.parse(simdjson::padded_string(text));
}

bool readString(simdjson::dom::element v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

bool readNumber(simdjson::dom::element v, double& out) {
  switch (v.type()) {
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE: return v.get_double().get(out) == simdjson::SUCCESS;
    default: return false;
  }
}

bool readOptString(simdjson::dom::element v, std::optional<std::string>& out) {
  std::string s;
  if (!readString(v, s)) return false;
  out = std::move(s);
  return true;
}

bool readOptNumber(simdjson::dom::element v, std::optional<double>& out) {
  double d = 0;
  if (!readNumber(v, d)) return false;
  out = d;
  return true;
}

// "aud" is one string or an array of strings.
bool readAudience(simdjson::dom::element v, std::optional<std::vector<std::string>>& out) {
  std::vector<std::string> list;
  if (v.is_string()) {
    list.emplace_back();
    if (!readString(v, list.back())) return false;
  } else {
    simdjson::dom::array arr;
    if (v.get_array().get(arr) != simdjson::SUCCESS) return false;
    for (simdjson::dom::element e : arr) {
      list.emplace_back();
      if (!readString(e, list.back())) return false;
    }
  }
  out = std::move(list);
  return true;
}

// Fills claims from the payload object. A known claim of the wrong JSON type fails;
// null counts as absent; unknown claims are ignored; a repeated key takes its last value.
bool readClaims(simdjson::dom::object obj, JWTClaims& c) {
  for (auto field : obj) {
    std::string_view k = field.key;
    simdjson::dom::element v = field.value;
    if (v.is_null()) continue;
    bool ok = true;
    if (k == "user_id") {
      ok = readString(v, c.UserID);
    } else if (k == "email") {
      ok = readString(v, c.Email);
    } else if (k == "iss") {
      ok = readOptString(v, c.Issuer);
    } else if (k == "sub") {
      ok = readOptString(v, c.Subject);
    } else if (k == "aud") {
      ok = readAudience(v, c.Audience);
    } else if (k == "exp") {
      ok = readOptNumber(v, c.ExpiresAt);
    } else if (k == "nbf") {
      ok = readOptNumber(v, c.NotBefore);
    } else if (k == "iat") {
      ok = readOptNumber(v, c.IssuedAt);
    } else if (k == "jti") {
      ok = readOptString(v, c.ID);
    }
    if (!ok) return false;
  }
  return true;
}

std::optional<JWTClaims> verifyAt(std::string_view token, std::string_view secret, double now) {
  // Exactly three segments.
  const size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  if (token.find('.', dot2 + 1) != std::string_view::npos) return std::nullopt;

  auto header = base64UrlDecode(token.substr(0, dot1));
  auto payload = base64UrlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = base64UrlDecode(token.substr(dot2 + 1));
  if (!header || !payload || !signature) return std::nullopt;

  // Thread-local so that every request does not allocate a parser of its own.
  thread_local simdjson::dom::parser parser;

  // The header names the algorithm; only the HMAC SHA-2 family is accepted.
  const EVP_MD* md = nullptr;
  {
    simdjson::dom::object obj;
    if (parseJson(parser, *header).get(obj) != simdjson::SUCCESS) return std::nullopt;
    std::string_view alg;
    if (obj["alg"].get_string().get(alg) != simdjson::SUCCESS) return std::nullopt;
    md = digestFor(alg);
    if (!md) return std::nullopt;
  }

  auto expected = hmac(md, secret, token.substr(0, dot2));
  if (!expected || expected->size() != signature->size() ||
      CRYPTO_memcmp(expected->data(), signature->data(), expected->size()) != 0) {
    return std::nullopt;
  }

  JWTClaims claims;
  {
    simdjson::dom::object obj;
    if (parseJson(parser, *payload).get(obj) != simdjson::SUCCESS) return std::nullopt;
    if (!readClaims(obj, claims)) return std::nullopt;
  }

  if (claims.ExpiresAt && !(now < *claims.ExpiresAt)) return std::nullopt;
  if (claims.NotBefore && now < *claims.NotBefore) return std::nullopt;
  return claims;
}

double currentSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) |
                       (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  // One character over a multiple of four cannot carry a whole byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const int v = kDecodeTable[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string signToken(const JWTClaims& claims, std::string_view secret) {
  try {
    bool ok = false;
    const std::string payload = payloadJson(claims, ok);
    if (!ok) return {};
    std::string token = base64UrlEncode(kHeaderJson);
    token += '.';
    token += base64UrlEncode(payload);
    auto mac = hmac(EVP_sha256(), secret, token);
    if (!mac) return {};
    token += '.';
    token += base64UrlEncode(*mac);
    return token;
  } catch (...) {
    return {};
  }
}

std::optional<JWTClaims> verifyToken(std::string_view token, std::string_view secret,
                                     double nowSeconds) {
  try {
    return verifyAt(token, secret, nowSeconds);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<JWTClaims> verifyToken(std::string_view token, std::string_view secret) {
  return verifyToken(token, secret, currentSeconds());
}

void Protected(web::Ctx& ctx) {
  const std::string_view value = ctx.header("Authorization");
  if (value.empty()) {
    ctx.error(401, "Missing authorization header");
    return;
  }

  // "<scheme> <token>": split at the first blank; the scheme in any letter case.
  const size_t blank = value.find(' ');
  if (blank == std::string_view::npos) {
    ctx.error(401, "Invalid authorization header format");
    return;
  }
  if (!base::equalsIgnoreCase(value.substr(0, blank), "bearer")) {
    ctx.error(401, "Invalid authorization header format");
    return;
  }

  // Everything after the first blank, unchanged, is the token.
  auto claims = verifyToken(value.substr(blank + 1), jwtSecret());
  if (!claims) {
    ctx.error(401, "Invalid or expired token");
    return;
  }
  ctx.setLocal("user_id", std::move(claims->UserID));
  ctx.setLocal("user_email", std::move(claims->Email));
}

}  // namespace middleware
