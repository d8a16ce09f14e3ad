// Tokens: base64url, signing, verification, token issue and the request guard.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <simdjson.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "middleware/auth.h"
#include "middleware/tokens.h"
#include "models/records.h"
#include "web/ctx.h"

namespace {

using middleware::base64UrlDecode;
using middleware::base64UrlEncode;
using middleware::JWTClaims;
using middleware::signToken;
using middleware::verifyToken;

// makeToken takes this as its default secret and the checks below verify with it, so a row that
// names no secret is signed with the key it is checked against.
constexpr const char* kSecret = "unit-test-secret";

// HMAC computed here with OpenSSL directly, so signing is checked against an
// independent computation.
std::string mac(const EVP_MD* md, std::string_view secret, std::string_view data) {
  // EVP_MAX_MD_SIZE leaves room for the largest digest used here. HMAC reports the real length in
  // len: 32 bytes for SHA-256, 48 for SHA-384 and 64 for SHA-512.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // The length is passed along because a MAC may hold zero bytes, and a string built from the
  // pointer alone would end at the first one.
  return std::string(reinterpret_cast<const char*>(out), len);
}

// A token with exactly these header and payload texts, signed with md under secret.
std::string makeToken(std::string_view header, std::string_view payload,
                      std::string_view secret = kSecret, const EVP_MD* md = EVP_sha256()) {
  // The MAC covers the encoded segments with the dot between them, not the raw JSON, so this text
  // is both the signed input and the front of the token. The header is not compared with md, which
  // lets a test sign with a digest the header does not name.
  std::string t = base64UrlEncode(header) + "." + base64UrlEncode(payload);
  return t + "." + base64UrlEncode(mac(md, secret, t));
}

// Splits at each dot and keeps empty pieces, so "a.b." gives "a", "b" and "". The number of parts
// is one more than the number of dots; tests check it for 3 before they index into the result.
std::vector<std::string> segments(const std::string& token) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = token.find('.', start);
    // The second argument of substr is a length, hence dot - start. For "ab.c" the first turn
    // takes 2 characters from 0, and the second finds no dot and takes the rest from 3.
    out.push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// Seconds since the epoch with the fraction kept, the unit the exp, nbf and iat claims are in.
// Callers that need whole seconds cut the fraction off with a cast.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// --- base64url ---------------------------------------------------------------------

TEST(Base64Url, EncodesRfc4648VectorsWithoutPadding) {
  // Lengths 0 to 6 cover each remainder modulo 3: one byte left over gives two characters, two
  // give three. For "f" (0x66) the bits 011001 and 10, filled up with zeros to 100000, are 25 and
  // 32, so "Zg". In the last row the six-bit groups are 62, 63, 63, 62, the values where this
  // alphabet differs from the standard one.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xfe", "-__-"},  // the two url-alphabet characters
  };
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(base64UrlEncode(raw), encoded) << encoded;
    auto back = base64UrlDecode(encoded);
    // Stops the test before the dereference below. It also holds for the empty text, which must
    // decode to a present, empty value and not to a failure.
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, raw) << encoded;
  }
}

TEST(Base64Url, DecodingIsStrict) {
  // A length of 4n + 1, as in "Z" and "Zm9vY", cannot come from whole bytes: the last character
  // carries six bits, less than one byte. The other rows hold a character outside the alphabet,
  // padding and white space included.
  const char* bad[] = {
      "Zg==",      // padding
      "Zm8=",      // padding
      "Zm9v Yg",   // blank
      "Zm9v\nYg",  // line break
      "Zm+v",      // standard alphabet, not url
      "Zm/v",
      "Z",  // a single character over a multiple of four
      "Zm9vY",    "Zm9v*g",
  };
  for (const char* text : bad) EXPECT_FALSE(base64UrlDecode(text)) << text;
}

// --- signing -----------------------------------------------------------------------

TEST(SignToken, HeaderAndPayloadTextsAreExact) {
  JWTClaims c;
  c.UserID = "0123456789abcdef01234567";
  c.Email = "a@example.com";
  c.ExpiresAt = 1700000900;
  c.IssuedAt = 1700000000;
  const std::string token = signToken(c, kSecret);
  auto parts = segments(token);
  ASSERT_EQ(parts.size(), 3u);
  // If decoding fails, value_or puts in "?", which cannot equal the expected JSON. The check then
  // reports a mismatch instead of reading an empty optional.
  EXPECT_EQ(base64UrlDecode(parts[0]).value_or("?"), R"({"alg":"HS256","typ":"JWT"})");
  // Compared as text and not as parsed JSON, so key order, spacing and number form are fixed too.
  // The dates may hold fractions, but a whole one must be written without a decimal point.
  EXPECT_EQ(
      base64UrlDecode(parts[1]).value_or("?"),
      R"({"user_id":"0123456789abcdef01234567","email":"a@example.com","exp":1700000900,"iat":1700000000})");
  // The MAC is recomputed over the segments as they stand in the token, so this check does not
  // lean on verifyToken sharing the signer's view of what is signed.
  EXPECT_EQ(parts[2], base64UrlEncode(mac(EVP_sha256(), kSecret, parts[0] + "." + parts[1])));
}

// Claims that are not set leave no key behind, while user_id and email are written even when
// empty. An audience of one is written as a plain string, a longer one as an array.
TEST(SignToken, RegisteredClaimsFollowInTheirOrder) {
  struct Case {
    const char* name;
    JWTClaims claims;
    const char* payload;
  };
  JWTClaims all;
  all.UserID = "u";
  all.Email = "e";
  all.Issuer = "i";
  all.Subject = "s";
  all.Audience = std::vector<std::string>{"a", "b"};
  all.ExpiresAt = 20;
  all.NotBefore = 5;
  all.IssuedAt = 10;
  all.ID = "j";
  JWTClaims single;
  single.Audience = std::vector<std::string>{"only"};
  // One half is exact in binary, so the expected text does not depend on how a rounded double is
  // printed.
  single.ExpiresAt = 1000.5;
  const Case cases[] = {
      {"all", all,
       R"({"user_id":"u","email":"e","iss":"i","sub":"s","aud":["a","b"],"exp":20,"nbf":5,"iat":10,"jti":"j"})"},
      {"single audience, fractional exp", single,
       R"({"user_id":"","email":"","aud":"only","exp":1000.5})"},
      {"nothing set", JWTClaims{}, R"({"user_id":"","email":""})"},
  };
  for (const auto& tc : cases) {
    auto parts = segments(signToken(tc.claims, kSecret));
    ASSERT_EQ(parts.size(), 3u) << tc.name;
    EXPECT_EQ(base64UrlDecode(parts[1]).value_or("?"), tc.payload) << tc.name;
  }
}

TEST(SignToken, RoundTripsThroughVerify) {
  JWTClaims c;
  c.UserID = "0123456789abcdef01234567";
  // The quote and the backslash have to be escaped when the payload is written and restored when
  // it is read, or the address would come back changed.
  c.Email = "quote\"and\\slash@example.com";
  c.Issuer = "vokt";
  c.Audience = std::vector<std::string>{"web", "app"};
  c.ExpiresAt = 2000;
  c.NotBefore = 1000;
  c.IssuedAt = 1000;
  c.ID = "id-1";
  // The time 1500 lies between nbf 1000 and exp 2000, so neither date can refuse the token.
  auto got = verifyToken(signToken(c, kSecret), kSecret, 1500);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UserID, c.UserID);
  EXPECT_EQ(got->Email, c.Email);
  EXPECT_EQ(got->Issuer, c.Issuer);
  // Never set above, so it must come back as absent and not as an empty string.
  EXPECT_EQ(got->Subject, std::nullopt);
  EXPECT_EQ(got->Audience, c.Audience);
  EXPECT_EQ(got->ExpiresAt, c.ExpiresAt);
  EXPECT_EQ(got->NotBefore, c.NotBefore);
  EXPECT_EQ(got->IssuedAt, c.IssuedAt);
  EXPECT_EQ(got->ID, c.ID);
}

TEST(SignToken, EachSecretKeepsItsOwnMacAlsoAmongMany) {
  // More secrets than a thread keeps keyed, in turn and twice over, with every
  // digest: each token verifies under its own secret only.
  JWTClaims c;
  c.UserID = "u";
  c.ExpiresAt = 2000;
  std::vector<std::string> secrets;
  for (int i = 0; i < 12; ++i) secrets.push_back("secret-" + std::to_string(i));
  secrets.push_back("");  // an empty secret is a key too
  // In the second round each secret returns after the twelve others have been used. Keyed state
  // that was dropped in between has to be rebuilt for the right secret.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < secrets.size(); ++i) {
      const std::string token = signToken(c, secrets[i]);
      EXPECT_TRUE(verifyToken(token, secrets[i], 1500)) << i;
      // The neighbour is the secret the next turn uses, and the modulo wraps index 12 back to 0.
      // All 13 secrets differ, so this pairing never tests a secret against itself.
      EXPECT_FALSE(verifyToken(token, secrets[(i + 1) % secrets.size()], 1500)) << i;
      auto parts = segments(token);
      ASSERT_EQ(parts.size(), 3u);
      // Signing and verifying could agree with each other on a wrong key; comparing with the MAC
      // computed directly rules that out.
      EXPECT_EQ(parts[2],
                base64UrlEncode(mac(EVP_sha256(), secrets[i], parts[0] + "." + parts[1])));
    }
  }
}

// JSON has no form for infinity, so there is no payload to sign. Failure shows as an empty string,
// which callers have to test for.
TEST(SignToken, NonFiniteDateFails) {
  JWTClaims c;
  c.ExpiresAt = std::numeric_limits<double>::infinity();
  EXPECT_EQ(signToken(c, kSecret), "");
}

// --- verification ------------------------------------------------------------------

TEST(VerifyToken, AcceptsAWellKnownHs256Token) {
  // The widely published example token, signed with "your-256-bit-secret".
  const char* token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  // The token carries no exp, so even a time far beyond its iat leaves it valid.
  auto got = verifyToken(token, "your-256-bit-secret", 1e10);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Subject, "1234567890");
  EXPECT_EQ(got->IssuedAt, 1516239022.0);
  EXPECT_EQ(got->ExpiresAt, std::nullopt);
  // Only the case of the last letter differs, so the whole secret has to count.
  EXPECT_FALSE(verifyToken(token, "your-256-bit-secreT", 1e10));
}

// Apart from the rows with another secret or a digest the header does not name, each token carries
// a correct MAC for its header's digest or names no supported one. A refusal therefore comes from
// the rule in the row's name and not from a damaged signature.
TEST(VerifyToken, Rules) {
  const std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  const std::string ok = R"({"user_id":"u","email":"e","exp":1000,"iat":900})";
  struct Case {
    const char* name;
    std::string header;
    std::string payload;
    double now;
    bool valid;
    // The defaults let a row stop after valid. Verification below uses kSecret throughout, so
    // naming a secret in a row means signing with a foreign key.
    const EVP_MD* md = EVP_sha256();
    std::string secret = kSecret;
  };
  // The end is exclusive and the start inclusive: with exp 1000 the time 999.999 passes and 1000
  // fails; with nbf 950 the time 949.5 fails and 950 passes. iat is not held against the clock,
  // but its type still counts. A null claim is treated as absent, while a known claim of the wrong
  // type refuses the whole token. The digest follows the header's alg, which must match exactly,
  // case included.
  const Case cases[] = {
      {"plain", hs256, ok, 999, true},
      {"HS384", R"({"alg":"HS384","typ":"JWT"})", ok, 999, true, EVP_sha384()},
      {"HS512", R"({"alg":"HS512"})", ok, 999, true, EVP_sha512()},
      {"header says HS256, signed HS512", hs256, ok, 999, false, EVP_sha512()},
      {"typ not examined", R"({"alg":"HS256","typ":42})", ok, 999, true},
      {"alg none", R"({"alg":"none","typ":"JWT"})", ok, 999, false},
      {"alg RS256", R"({"alg":"RS256","typ":"JWT"})", ok, 999, false},
      {"alg lower case", R"({"alg":"hs256"})", ok, 999, false},
      {"alg missing", R"({"typ":"JWT"})", ok, 999, false},
      {"alg not a string", R"({"alg":256})", ok, 999, false},
      {"alg null", R"({"alg":null})", ok, 999, false},
      {"header not an object", R"(["HS256"])", ok, 999, false},
      {"header not JSON", R"({"alg":"HS256")", ok, 999, false},
      {"wrong secret", hs256, ok, 999, false, EVP_sha256(), "other-secret"},
      {"now == exp", hs256, ok, 1000, false},
      {"now == exp - 1", hs256, ok, 999, true},
      {"fractional exp, before", hs256, R"({"exp":1000.5})", 1000.4, true},
      {"fractional exp, reached", hs256, R"({"exp":1000.5})", 1000.5, false},
      {"fraction of now counts", hs256, ok, 999.999, true},
      {"exponent form", hs256, R"({"exp":1e3})", 999.5, true},
      {"nbf in the future", hs256, R"({"exp":1000,"nbf":950})", 949, false},
      {"nbf half a second ahead", hs256, R"({"exp":1000,"nbf":950})", 949.5, false},
      {"nbf reached", hs256, R"({"exp":1000,"nbf":950})", 950, true},
      {"iat in the future", hs256, R"({"exp":1000,"iat":5000})", 999, true},
      {"no exp", hs256, R"({"user_id":"u","email":"e"})", 1e12, true},
      {"exp null counts as absent", hs256, R"({"exp":null})", 1e12, true},
      {"user_id null counts as absent", hs256, R"({"user_id":null,"exp":1000})", 999, true},
      {"unknown claims ignored", hs256, R"({"exp":1000,"role":[1,{"x":2}]})", 999, true},
      {"user_id a number", hs256, R"({"user_id":42,"exp":1000})", 999, false},
      {"email a bool", hs256, R"({"email":true,"exp":1000})", 999, false},
      {"exp a string", hs256, R"({"exp":"1000"})", 999, false},
      {"exp a bool", hs256, R"({"exp":true})", 999, false},
      {"iat a string", hs256, R"({"exp":1000,"iat":"900"})", 999, false},
      {"nbf a string", hs256, R"({"nbf":"1"})", 999, false},
      {"iss a number", hs256, R"({"iss":1})", 999, false},
      {"sub an object", hs256, R"({"sub":{}})", 999, false},
      {"jti an array", hs256, R"({"jti":["x"]})", 999, false},
      {"aud a string", hs256, R"({"aud":"web"})", 999, true},
      {"aud strings", hs256, R"({"aud":["web","app"]})", 999, true},
      {"aud with a number", hs256, R"({"aud":["web",1]})", 999, false},
      {"aud a number", hs256, R"({"aud":1})", 999, false},
      {"payload an array", hs256, R"([{"exp":1000}])", 999, false},
      {"payload a string", hs256, R"("x")", 999, false},
      {"payload not JSON", hs256, R"({"exp":1000)", 999, false},
      {"payload empty", hs256, "", 999, false},
  };
  for (const auto& tc : cases) {
    const std::string token = makeToken(tc.header, tc.payload, tc.secret, tc.md);
    // The result gives no reason for a refusal, so the row's name in the message is the only hint
    // at which rule broke.
    EXPECT_EQ(verifyToken(token, kSecret, tc.now).has_value(), tc.valid) << tc.name;
  }
}

TEST(VerifyToken, ReadsClaimValues) {
  auto got = verifyToken(
      makeToken(R"({"alg":"HS256"})",
                R"({"user_id":"abc","email":"x@y","aud":"web","exp":1000.25,"nbf":1,"iat":2})"),
      kSecret, 999);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UserID, "abc");
  EXPECT_EQ(got->Email, "x@y");
  // A plain string is read as a list of one, the counterpart of how signToken writes a single
  // audience.
  EXPECT_EQ(got->Audience, std::vector<std::string>{"web"});
  // A quarter is exact in binary, so comparing for equality is sound here.
  EXPECT_EQ(got->ExpiresAt, 1000.25);
  EXPECT_EQ(got->NotBefore, 1.0);
  EXPECT_EQ(got->IssuedAt, 2.0);
}

TEST(VerifyToken, MalformedText) {
  JWTClaims c;
  c.UserID = "u";
  c.ExpiresAt = 1000;
  const std::string good = signToken(c, kSecret);
  // Shows that the unaltered token passes at 999, so each refusal below is due to the change made
  // to it.
  ASSERT_TRUE(verifyToken(good, kSecret, 999));
  auto parts = segments(good);
  ASSERT_EQ(parts.size(), 3u);

  JWTClaims other = c;
  other.UserID = "someone-else";
  // The payload comes from a properly signed token and the signature from another, so every
  // segment is well formed and only the MAC comparison can refuse the whole.
  const std::string tampered =
      parts[0] + "." + segments(signToken(other, kSecret))[1] + "." + parts[2];

  // The first 32 bytes are the correct MAC and one more follows. A comparison that looked only at
  // the expected length would accept it.
  const std::string longer = base64UrlEncode(*base64UrlDecode(parts[2]) + "x");

  std::string flipped = parts[2];
  // The first character is changed because all six of its bits count. 32 bytes take 43 characters,
  // and the last of those carries only four bits of the MAC. The choice between 'A' and 'B' makes
  // sure the text really changes.
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';

  // Some rows spoil the signed text as well as its form, so they show that the token is refused
  // but not which check does it. The empty pieces count as parts: a trailing dot makes four, and
  // "no signature" still has three.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"two parts", parts[0] + "." + parts[1]},
      {"four parts", good + "." + parts[2]},
      {"trailing dot", good + "."},
      {"tampered payload", tampered},
      {"tampered signature", parts[0] + "." + parts[1] + "." + flipped},
      {"signature with a byte more", parts[0] + "." + parts[1] + "." + longer},
      {"no signature", parts[0] + "." + parts[1] + "."},
      {"alg none, unsigned", base64UrlEncode(R"({"alg":"none"})") + "." + parts[1] + "."},
      {"padding on signature", good + "="},
      {"bad base64 in payload", parts[0] + ".*" + parts[1].substr(1) + "." + parts[2]},
      {"blank inside", parts[0] + ". " + parts[1] + "." + parts[2]},
      {"trailing line break", good + "\n"},
      {"not a token", "vokt_0123456789abcdef"},
  };
  for (const auto& [name, token] : cases) {
    EXPECT_FALSE(verifyToken(token, kSecret, 999)) << name;
  }
}

TEST(VerifyToken, PaddedSegmentsAreRefused) {
  // A payload whose encoded form needs padding in standard base64.
  const std::string payload = R"({"exp":1000,"x":"a"})";
  // Guards the premise of the test: the payload is 20 bytes, 20 % 3 is 2, so standard base64 would
  // pad it. If an edit made the length a multiple of three, there would be no padding to refuse.
  ASSERT_NE(payload.size() % 3, 0u);
  const std::string h = base64UrlEncode(R"({"alg":"HS256"})");
  const std::string p = base64UrlEncode(payload);
  // 20 bytes encode to 27 characters, and (4 - 27 % 4) % 4 adds one '='. The outer modulo turns 4
  // into 0 for a text that is already a multiple of four.
  const std::string padded = p + std::string((4 - p.size() % 4) % 4, '=');
  ASSERT_NE(padded, p);
  // Signed over the padded text, so only the decoding can refuse it.
  const std::string input = h + "." + padded;
  const std::string token = input + "." + base64UrlEncode(mac(EVP_sha256(), kSecret, input));
  EXPECT_FALSE(verifyToken(token, kSecret, 999));
  // The same payload without padding passes, so the padding is what the check above refused.
  EXPECT_TRUE(verifyToken(makeToken(R"({"alg":"HS256"})", payload), kSecret, 999));
}

TEST(VerifyToken, CurrentTimeOverload) {
  JWTClaims c;
  // This overload reads the clock itself, so the expiry is set relative to now: a minute ahead
  // leaves room for a slow run, a second behind is already past.
  c.ExpiresAt = nowSeconds() + 60;
  EXPECT_TRUE(verifyToken(signToken(c, kSecret), kSecret));
  c.ExpiresAt = nowSeconds() - 1;
  EXPECT_FALSE(verifyToken(signToken(c, kSecret), kSecret));
}

// --- token issue and the guard -------------------------------------------------------

// The secrets are read once per process, so they are put into the environment before
// the first test here asks for them (a value already set from outside is kept).
class WithSecrets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("JWT_SECRET", "access-secret-for-tests", 0);
    setenv("JWT_REFRESH_SECRET", "refresh-secret-for-tests", 0);
  }

  static models::User user() {
    models::User u;
    // Byte i becomes 0xa0 + i, so the id runs from a0 to ab over its 12 bytes. kUserHex spells out
    // the same bytes and has to change together with this line.
    for (size_t i = 0; i < u.ID.bytes.size(); ++i) u.ID.bytes[i] = static_cast<uint8_t>(0xa0 + i);
    u.Email = "Ann@Example.com";
    return u;
  }
  static constexpr const char* kUserHex = "a0a1a2a3a4a5a6a7a8a9aaab";
};

TEST_F(WithSecrets, SecretsComeFromTheEnvironment) {
  // Compared with the environment and not with the literals above, because a value set from
  // outside stays in force.
  EXPECT_EQ(middleware::jwtSecret(), std::getenv("JWT_SECRET"));
  EXPECT_EQ(middleware::jwtRefreshSecret(), std::getenv("JWT_REFRESH_SECRET"));
  // The tests below expect a token signed with one secret to be refused under the other, which
  // cannot hold if both are equal.
  ASSERT_NE(middleware::jwtSecret(), middleware::jwtRefreshSecret());
}

TEST_F(WithSecrets, GenerateTokensMakesThePair) {
  // The two readings enclose the moment of issue, so iat can be checked as a range even when a
  // second ticks over during the call.
  const int64_t before = static_cast<int64_t>(nowSeconds());
  auto pair = middleware::generateTokens(user().ID, user().Email);
  const int64_t after = static_cast<int64_t>(nowSeconds());
  ASSERT_EQ(pair.error, "");

  struct Kind {
    const char* name;
    std::string token;
    std::string secret;
    std::string otherSecret;
    int64_t lifetime;
  };
  // Each kind is paired with the other's secret for the cross check at the end of the loop. The
  // lifetimes are in seconds: 900 is 15 minutes and 604800 is 7 days.
  const Kind kinds[] = {
      {"access", pair.access, middleware::jwtSecret(), middleware::jwtRefreshSecret(), 900},
      {"refresh", pair.refresh, middleware::jwtRefreshSecret(), middleware::jwtSecret(), 604800},
  };
  for (const auto& k : kinds) {
    auto parts = segments(k.token);
    ASSERT_EQ(parts.size(), 3u) << k.name;
    EXPECT_EQ(base64UrlDecode(parts[0]).value_or("?"), R"({"alg":"HS256","typ":"JWT"})") << k.name;

    auto claims = verifyToken(k.token, k.secret, static_cast<double>(after));
    ASSERT_TRUE(claims) << k.name;
    // Both dates are optional, so their presence has to be settled before the dereferences below.
    ASSERT_TRUE(claims->IssuedAt && claims->ExpiresAt) << k.name;
    const auto iat = static_cast<int64_t>(*claims->IssuedAt);
    // The cast drops any fraction, so the two sides are equal only if iat was whole to begin with.
    EXPECT_EQ(*claims->IssuedAt, static_cast<double>(iat)) << k.name << ": whole seconds";
    EXPECT_GE(iat, before) << k.name;
    EXPECT_LE(iat, after) << k.name;
    // Measured from the token's own iat and not from the clock here: an access token with iat
    // 1700000000 must expire at exactly 1700000900.
    EXPECT_EQ(*claims->ExpiresAt, static_cast<double>(iat + k.lifetime)) << k.name;

    // Built from the iat just read, since the moment of issue is not known beforehand. The exact
    // text also shows that the email keeps its upper-case letters and that no further claims are
    // added.
    const std::string expected =
        std::string(R"({"user_id":")") + kUserHex + R"(","email":"Ann@Example.com","exp":)" +
        std::to_string(iat + k.lifetime) + R"(,"iat":)" + std::to_string(iat) + "}";
    EXPECT_EQ(base64UrlDecode(parts[1]).value_or("?"), expected) << k.name;

    // Valid until the last second before exp, and only under its own secret.
    EXPECT_TRUE(verifyToken(k.token, k.secret, static_cast<double>(iat + k.lifetime - 1)))
        << k.name;
    EXPECT_FALSE(verifyToken(k.token, k.secret, static_cast<double>(iat + k.lifetime))) << k.name;
    EXPECT_FALSE(verifyToken(k.token, k.otherSecret, static_cast<double>(after))) << k.name;
  }
}

// Yields the text under "error" in the answer's body. A body of another shape gives a bracketed
// note instead, so the comparison at the caller fails and prints what was found.
std::string errorOf(const web::Ctx& ctx) {
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (parser.parse(simdjson::padded_string(ctx.res.body)).get(obj) != simdjson::SUCCESS) {
    return "<no JSON object: " + ctx.res.body + ">";
  }
  std::string_view text;
  if (obj["error"].get_string().get(text) != simdjson::SUCCESS) return "<no error key>";
  // The view points into memory the parser owns, so the text is copied before the parser goes out
  // of scope.
  return std::string(text);
}

TEST_F(WithSecrets, ProtectedGuard) {
  auto pair = middleware::generateTokens(user().ID, user().Email);
  ASSERT_EQ(pair.error, "");
  JWTClaims expired;
  expired.UserID = kUserHex;
  expired.ExpiresAt = nowSeconds() - 1;
  // Signed with the real access secret, so the passed date is the only reason to refuse it.
  const std::string expiredToken = signToken(expired, middleware::jwtSecret());
  // The expiry lies 600 seconds ahead. The user_id is not in the hex form of an object id, and the
  // guard is expected to hand it on as it stands.
  const std::string hs512 =
      makeToken(R"({"alg":"HS512","typ":"JWT"})",
                R"({"user_id":"not-an-id","email":"x@y","exp":)" +
                    std::to_string(static_cast<int64_t>(nowSeconds()) + 600) + "}",
                middleware::jwtSecret(), EVP_sha512());

  const std::string missing = "Missing authorization header";
  const std::string format = "Invalid authorization header format";
  const std::string invalid = "Invalid or expired token";
  struct Case {
    const char* name;
    std::optional<std::string> header;  // nullopt: no Authorization header at all
    std::string error;                  // "" when admitted
    std::string userId = "";
    std::string email = "";
  };
  // After the scheme and one blank, the whole rest counts as the token. So "Bearer" is a format
  // error, "Bearer " an invalid empty token, and a second or trailing blank becomes part of the
  // token and spoils it. The scheme is matched without regard to case.
  const Case cases[] = {
      {"no header", std::nullopt, missing},
      {"empty header", std::string(), missing},
      {"bearer alone", std::string("bearer"), format},
      {"Bearer alone", std::string("Bearer"), format},
      {"Basic scheme", std::string("Basic xyz"), format},
      {"token without scheme", pair.access, format},
      {"bearer and a non-token", std::string("Bearer abc"), invalid},
      {"bearer and nothing", std::string("Bearer "), invalid},
      {"two blanks", "Bearer  " + pair.access, invalid},
      {"trailing blank", "Bearer " + pair.access + " ", invalid},
      {"API key", "Bearer vokt_" + std::string(64, 'a'), invalid},
      {"refresh token", "Bearer " + pair.refresh, invalid},
      {"expired", "Bearer " + expiredToken, invalid},
      {"mixed-case scheme", "bEaReR " + pair.access, "", kUserHex, "Ann@Example.com"},
      {"Bearer", "Bearer " + pair.access, "", kUserHex, "Ann@Example.com"},
      {"HS512 with the access secret", "Bearer " + hs512, "", "not-an-id", "x@y"},
  };
  for (const auto& tc : cases) {
    // A fresh context for each row, so no answer or stored user from an earlier row can carry
    // over.
    web::Ctx ctx;
    if (tc.header) ctx.req.headers.push_back({"Authorization", *tc.header});
    middleware::Protected(ctx);
    // Admission shows as the guard leaving the request unanswered and storing the user's id and
    // email for the handlers that follow. A refusal answers with 401 and must leave no id behind.
    if (tc.error.empty()) {
      EXPECT_FALSE(ctx.answered) << tc.name;
      EXPECT_EQ(ctx.local("user_id"), tc.userId) << tc.name;
      EXPECT_EQ(ctx.local("user_email"), tc.email) << tc.name;
    } else {
      EXPECT_TRUE(ctx.answered) << tc.name;
      EXPECT_EQ(ctx.res.status, 401) << tc.name;
      EXPECT_EQ(errorOf(ctx), tc.error) << tc.name;
      EXPECT_EQ(ctx.local("user_id"), "") << tc.name;
    }
  }
}

}  // namespace
