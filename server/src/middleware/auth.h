// Access tokens: the claims record, compact HS256 signing, verification and the
// request guard.
//
// A token is base64url(header) "." base64url(payload) "." base64url(HMAC), with the
// url alphabet and no "=" padding. signToken always signs HS256; verifyToken also
// accepts HS384 and HS512 and refuses every other algorithm, "none" included. A
// token is either valid, giving its claims, or invalid: every failure (malformed
// text, wrong algorithm, bad signature, a claim of the wrong JSON type, expired or
// not yet valid) is the same nullopt.
//
// Protected admits a request only with a valid access token in the Authorization
// header ("Bearer <token>", the scheme in any letter case) and leaves the token's
// "user_id" and "email" claims under the request-local keys "user_id" and
// "user_email". It answers 401 itself otherwise. It keeps no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {
class Ctx;
}

namespace middleware {

// The payload of access and refresh tokens. UserID and Email are always written;
// each registered claim is written only when set. NumericDate claims (exp, nbf,
// iat) are seconds since 1970-01-01 UTC and may carry a fraction.
struct JWTClaims {
  std::string UserID;  // "user_id"
  std::string Email;   // "email"

  std::optional<std::string> Issuer;                 // "iss"
  std::optional<std::string> Subject;                // "sub"
  std::optional<std::vector<std::string>> Audience;  // "aud": a string or an array of strings
  std::optional<double> ExpiresAt;                   // "exp"
  std::optional<double> NotBefore;                   // "nbf"
  std::optional<double> IssuedAt;                    // "iat"
  std::optional<std::string> ID;                     // "jti"
};

// Base64url without padding (RFC 4648 section 5).
std::string base64UrlEncode(std::string_view bytes);
// Strict decoding: any character outside the url alphabet ("=", blanks and line
// breaks included) or a length that leaves a single character over fails.
std::optional<std::string> base64UrlDecode(std::string_view text);

// The compact HS256 token for claims under secret. The header is
// {"alg":"HS256","typ":"JWT"}; the payload has "user_id" and "email" first, then the
// set registered claims in the order iss, sub, aud, exp, nbf, iat, jti. Returns ""
// when the token cannot be made (a date that is not a finite number, MAC failure).
std::string signToken(const JWTClaims& claims, std::string_view secret);

// The claims of token when it is valid under secret at the instant nowSeconds
// (seconds since the epoch, with fraction). Invalid when "exp" is present and
// now >= exp, or "nbf" is present and now < nbf; "iat" is only type-checked.
std::optional<JWTClaims> verifyToken(std::string_view token, std::string_view secret,
                                     double nowSeconds);
// The same at the current time.
std::optional<JWTClaims> verifyToken(std::string_view token, std::string_view secret);

// The request guard: answers 401 or leaves ctx unanswered with the caller's locals.
void Protected(web::Ctx& ctx);

}  // namespace middleware
