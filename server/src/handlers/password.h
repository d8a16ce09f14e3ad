// Password hashing with bcrypt (libxcrypt).
//
// hashPassword makes a bcrypt hash in the modular crypt form "$2a$10$<salt><hash>"
// (version 2a, cost 10) with a fresh random salt from the operating system. bcrypt
// reads at most 72 bytes of a password, so a longer one is refused rather than cut
// short; so is one holding a NUL byte, which the C interface would cut there.
//
// checkPassword tells whether a password matches a stored hash. A hash that is not
// a well-formed "$2a$", "$2b$" or "$2y$" bcrypt hash never matches, nor does a
// password that hashPassword would have refused. The comparison of the computed
// hash with the stored one takes the same time wherever they differ.
//
// Both are slow by design (about 45 ms at cost 10) and thread-safe: each call uses
// its own scratch state. They belong on the password-hashing pool (routes
// registered with web::kPasswordHashing), never the network thread.
//
// kDummyHash is a cost-10 hash of a random password that nobody knows. A login for
// an e-mail that has no account compares its password with it and throws the
// result away, so that the answer takes as long as one for a known e-mail with a
// wrong password. It opens nothing: no account has this hash.
#pragma once

#include <string>
#include <string_view>

namespace handlers {

// The longest password bcrypt reads, in bytes.
inline constexpr size_t kMaxPasswordBytes = 72;

struct PasswordHash {
  std::string hash;   // the modular crypt text, "" on failure
  std::string error;  // "" on success
};

inline constexpr std::string_view kDummyHash =
    "$2a$10$jgTUNlcvLQzSLu2swaRYsesKLHS.2Sa6Mq/v5E8/kZdZes8Njtvw.";

PasswordHash hashPassword(std::string_view password);

// Why hashPassword would refuse a password a client gave, as the text of a 400
// answer ("Password must be at most 72 bytes", "Password must not contain a NUL
// byte"); "" when it can be hashed. Routes check this before any work, so a
// refused password is the client's error, never a failure of the server.
std::string_view passwordProblem(std::string_view password);

bool checkPassword(std::string_view password, std::string_view hash);

}  // namespace handlers
