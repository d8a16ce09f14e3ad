/*
 * Lets a signed-in user list, create and revoke personal API keys. Each handler takes the caller's
 * id from its Request and puts it into the store filter or the new record, so users reach only
 * their own keys. Creation checks the body, generates the key, stores its digest and only then
 * answers with the text.
 */
#include "handlers/apikeys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "handlers/kit.h"
#include "json/writer.h"
#include "models/codec.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

using database::Document;
using database::Records;
using database::where;
using models::APIKey;

namespace {

constexpr std::string_view kKeyPrefix = "vokt_";
constexpr size_t kKeyRandomBytes = 32;
// Counts the five characters of "vokt_" too, so five random hex characters show: a key beginning
// "vokt_3fa9c27b" is listed as "vokt_3fa9c".
constexpr size_t kDisplayPrefixLength = 10;

bool isValidScope(std::string_view scope) {
  return std::find(kAPIKeyScopes.begin(), kAPIKeyScopes.end(), scope) != kAPIKeyScopes.end();
}

// What the list shows of a key: neither its owner, its digest nor its revocation.
const models::View<APIKey>& listView() {
  // Built once, on the first call. A field added to APIKey stays out of the list until it is named
  // here.
  static const auto v = models::view(&APIKey::ID, &APIKey::Name, &APIKey::Scopes, &APIKey::Prefix,
                                     &APIKey::LastUsed, &APIKey::CreatedAt);
  return v;
}

}  // namespace

std::string sha256Hex(std::string_view text) {
  // Sized for the largest digest OpenSSL makes; SHA-256 fills 32 bytes, and len keeps the rest out
  // of the hex.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
  return base::lowerHex(md, len);
}

GeneratedAPIKey generateAPIKey() {
  unsigned char raw[kKeyRandomBytes];
  // Any result but 1 means the buffer may not hold random bytes, so no key is built from it.
  if (RAND_bytes(raw, static_cast<int>(sizeof raw)) != 1) return {"", "", "random source failed"};
  std::string key = std::string(kKeyPrefix) + base::lowerHex(raw, sizeof raw);
  // The digest covers the whole text including "vokt_"; comparing a presented key means hashing it
  // with that prefix.
  std::string digest = sha256Hex(key);
  if (digest.empty()) return {"", "", "digest failed"};
  return {std::move(key), std::move(digest), ""};
}

std::string apiKeyRequestError(bool bodyRead, const APIKeyRequest& body) {
  if (!bodyRead || body.Name.empty()) return "name is required";
  if (!body.Scopes || body.Scopes->empty()) return "at least one scope is required";
  // Stops at the first mismatch: "read:teams", "Read:teams" gives "unknown scope: Read:teams".
  for (const auto& scope : *body.Scopes)
    if (!isValidScope(scope)) return "unknown scope: " + scope;
  return "";
}

void ListAPIKeys(web::Ctx& ctx) {
  Request r(ctx);
  const models::ObjectId me = r.caller();
  if (r.failed()) return;

  // A key that does not decode ends the list with the keys before it.
  const auto found = r.find<APIKey>(
      where(&APIKey::UserID, me).add(&APIKey::RevokedAt, Document().add("$exists", false)),
      "Failed to fetch keys");
  if (r.failed()) return;
  ctx.json(200, models::toJsonArray(found.value, listView()));
}

void CreateAPIKey(web::Ctx& ctx) {
  Request r(ctx);
  const models::ObjectId me = r.caller();
  if (r.failed()) return;

  APIKeyRequest body;
  // A failed bind is not answered here; the check below turns it into the same 400 as a missing
  // name.
  const bool read = ctx.bind(body);
  if (std::string why = apiKeyRequestError(read, body); !why.empty()) return ctx.error(400, why);

  GeneratedAPIKey made = generateAPIKey();
  if (!made.error.empty()) return ctx.error(500, "Failed to generate key");

  APIKey rec;
  rec.ID = models::ObjectId::generate();
  rec.UserID = me;
  rec.Name = body.Name;
  rec.Scopes = body.Scopes;
  rec.KeyHash = made.digest;
  rec.Prefix = made.key.substr(0, kDisplayPrefixLength);
  rec.CreatedAt = models::Time::now();
  // Must succeed before the answer: a key handed out without its record would have no stored
  // digest.
  if (!r.insert(rec, "Failed to store key")) return;

  // The only answer that carries the key text.
  ctx.json(201, json::object({
                    {"created_at", models::jsonValue(rec, &APIKey::CreatedAt)},
                    {"id", models::jsonValue(rec, &APIKey::ID)},
                    {"key", json::str(made.key)},
                    {"name", models::jsonValue(rec, &APIKey::Name)},
                    {"prefix", models::jsonValue(rec, &APIKey::Prefix)},
                    {"scopes", models::jsonValue(rec, &APIKey::Scopes)},
                }));
}

void RevokeAPIKey(web::Ctx& ctx) {
  Request r(ctx);
  const models::ObjectId me = r.caller();
  const models::ObjectId keyId = r.pathId("keyId", "Invalid key ID");
  if (r.failed()) return;

  // Already revoked keys match too: revoking again moves revoked_at.
  const auto matched =
      r.set<APIKey>(where(&APIKey::ID, keyId).add(&APIKey::UserID, me),
                    database::Fields<APIKey>().add(&APIKey::RevokedAt, models::Time::now()),
                    "Failed to revoke key");
  // An empty matched means the update failed, and || then skips the dereference. Another user's
  // key matches nothing, so it gets the same 404 as an unknown id.
  if (!matched || !r.require(*matched > 0, 404, "Key not found")) return;
  ctx.message(200, "Key revoked");
}

void apiKeyRoutes(Groups& g) {
  g.users.get("/me/api-keys", {ListAPIKeys});
  g.users.post("/me/api-keys", {CreateAPIKey});
  // The name after the colon must equal the one RevokeAPIKey passes to pathId.
  g.users.del("/me/api-keys/:keyId", {RevokeAPIKey});
}

}  // namespace handlers
