// API keys: key format and digest, and the checks of a creation body.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "handlers/apikeys.h"
#include "models/codec.h"

namespace {

using handlers::APIKeyRequest;
using handlers::apiKeyRequestError;
using handlers::generateAPIKey;
using handlers::sha256Hex;

// An empty string passes too, since there is no character to reject, so callers must check the
// length separately.
bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Literal digests are needed here because the key test below compares against sha256Hex itself and
// would not notice a wrong hash.
TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(GenerateAPIKey, FormatAndDigest) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto k = generateAPIKey();
    ASSERT_EQ(k.error, "");
    // 69 is the 5 characters of the prefix plus 64 hex digits. The assertion stops the test on a
    // wrong length, before substr(5) could throw on a string shorter than 5.
    ASSERT_EQ(k.key.size(), 69u) << k.key;
    EXPECT_EQ(k.key.substr(0, 5), "vokt_");
    EXPECT_TRUE(isLowerHex(k.key.substr(5))) << k.key;
    EXPECT_EQ(k.digest.size(), 64u);
    // The digest covers the whole key, prefix included, not just the hex part.
    EXPECT_EQ(k.digest, sha256Hex(k.key));
    seen.insert(k.key);
  }
  EXPECT_EQ(seen.size(), 20u);  // independent draws
}

TEST(APIKeyRequestCheck, BodiesInOrderOfChecks) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Each body gets one error, the first that applies: unreadable body or empty name, then no
  // scopes, then the first unknown scope. So {} reports the name, and "admin" hides "bogus". Field
  // names match in any case and repeated scopes pass, but scope values must match exactly, down to
  // case and trailing spaces.
  const Case cases[] = {
      {R"({"name":"ci","scopes":["read:projects"]})", ""},
      {R"({"NAME":"ci","Scopes":["read:notifications","read:notifications","write:files"]})", ""},
      {R"({})", "name is required"},
      {R"({"scopes":[]})", "name is required"},
      {R"({"name":"","scopes":["read:projects"]})", "name is required"},
      {R"({"name":null,"scopes":["read:projects"]})", "name is required"},
      {R"({"name":5,"scopes":["read:projects"]})", "name is required"},   // unreadable
      {R"({"name":"ci","scopes":"read:projects"})", "name is required"},  // unreadable
      {R"(not json)", "name is required"},
      {R"({"name":"ci"})", "at least one scope is required"},
      {R"({"name":"ci","scopes":null})", "at least one scope is required"},
      {R"({"name":"ci","scopes":[]})", "at least one scope is required"},
      {R"({"name":"ci","scopes":["read:projects","admin","bogus"]})", "unknown scope: admin"},
      {R"({"name":"ci","scopes":["Read:projects"]})", "unknown scope: Read:projects"},
      {R"({"name":"ci","scopes":["read:projects "]})", "unknown scope: read:projects "},
      {R"({"name":"ci","scopes":[null]})", "unknown scope: "},
  };
  for (const Case& c : cases) {
    // A fresh request for each case keeps fields of an earlier body from leaking into the next.
    APIKeyRequest req;
    bool read = models::bindJson(c.body, req);
    EXPECT_EQ(apiKeyRequestError(read, req), c.error) << c.body;
  }
}

TEST(APIKeyRequestCheck, TheScopeTableInItsOrder) {
  const std::vector<std::string> documented = {
      "read:projects", "write:projects", "read:boards", "write:boards",      "read:teams",
      "write:teams",   "read:files",     "write:files", "read:notifications"};
  // Vector equality also compares order and length, so adding, removing or moving a scope fails
  // here until the list above follows.
  EXPECT_EQ(
      std::vector<std::string>(handlers::kAPIKeyScopes.begin(), handlers::kAPIKeyScopes.end()),
      documented);
  APIKeyRequest req;
  req.Name = "all";
  req.Scopes = documented;
  EXPECT_EQ(apiKeyRequestError(true, req), "");
  // The same valid request fails once read is false: the flag outweighs the filled fields.
  EXPECT_EQ(apiKeyRequestError(false, req), "name is required");
}

}  // namespace
