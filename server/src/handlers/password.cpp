#include "handlers/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

namespace handlers {

namespace {

constexpr unsigned long kCost = 10;

// bcrypt's own base64 alphabet.
bool isBcryptChar(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

// "$2x$NN$" followed by 22 salt and 31 hash characters: 60 in all.
bool isBcryptHash(std::string_view h) {
  if (h.size() != 60) return false;
  if (h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '9' || h[5] < '0' || h[5] > '9') return false;
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (size_t i = 7; i < h.size(); ++i) {
    if (!isBcryptChar(h[i])) return false;
  }
  return true;
}

bool hashable(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

// crypt_rn over a zeroed scratch area of its own. The area is some 32 KiB, too
// large for a worker's stack, so it lives on the heap.
std::string runCrypt(const std::string& password, const char* setting) {
  std::unique_ptr<crypt_data> data(new (std::nothrow) crypt_data());
  if (!data) return "";
  const char* out = crypt_rn(password.c_str(), setting, data.get(), sizeof(crypt_data));
  std::string result = (out != nullptr && out[0] != '*') ? std::string(out) : std::string();
  // Scrub the copy of the password and the key schedule before the area is freed.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return result;
}

}  // namespace

std::string_view passwordProblem(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return "Password must be at most 72 bytes";
  if (password.find('\0') != std::string_view::npos) return "Password must not contain a NUL byte";
  return "";
}

PasswordHash hashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return {"", "bcrypt: password length exceeds 72 bytes"};
  }
  if (password.find('\0') != std::string_view::npos) {
    return {"", "bcrypt: password contains a NUL byte"};
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null rbytes makes libxcrypt take the salt from the operating system.
  if (crypt_gensalt_rn("$2a$", kCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return {"", std::string("bcrypt: cannot make a salt: ") + std::strerror(errno)};
  }
  std::string hash = runCrypt(std::string(password), setting);
  if (!isBcryptHash(hash)) return {"", "bcrypt: hashing failed"};
  return {std::move(hash), ""};
}

bool checkPassword(std::string_view password, std::string_view hash) {
  if (!hashable(password) || !isBcryptHash(hash)) return false;
  const std::string stored(hash);
  const std::string computed = runCrypt(std::string(password), stored.c_str());
  if (computed.size() != stored.size()) return false;
  return CRYPTO_memcmp(computed.data(), stored.data(), stored.size()) == 0;
}

}  // namespace handlers
