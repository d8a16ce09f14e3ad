#include "handlers/apikeys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "database/database.h"
#include "handlers/common.h"
#include "models/codec.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

namespace {

constexpr std::string_view kKeyPrefix = "vokt_";
constexpr size_t kKeyRandomBytes = 32;
constexpr size_t kDisplayPrefixLength = 10;

std::string lowerHex(const unsigned char* bytes, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

bool isValidScope(std::string_view scope) {
  return std::find(kAPIKeyScopes.begin(), kAPIKeyScopes.end(), scope) != kAPIKeyScopes.end();
}

// One element of the list answer: the key without its text or digest.
struct SafeKey {
  models::ObjectId ID;
  std::string Name;
  std::optional<std::vector<std::string>> Scopes;
  std::string Prefix;
  std::optional<models::Time> LastUsed;
  models::Time CreatedAt;

  static const auto& fields() {
    static const std::array t{
        models::field(&SafeKey::ID, nullptr, "id"),
        models::field(&SafeKey::Name, nullptr, "name"),
        models::field(&SafeKey::Scopes, nullptr, "scopes"),
        models::field(&SafeKey::Prefix, nullptr, "prefix"),
        models::field(&SafeKey::LastUsed, nullptr, "last_used", models::kOmitJsonEmpty),
        models::field(&SafeKey::CreatedAt, nullptr, "created_at"),
    };
    return t;
  }
};

// The creation answer: the only one that carries the key text.
struct CreatedKey {
  models::Time CreatedAt;
  models::ObjectId ID;
  std::string Key;
  std::string Name;
  std::string Prefix;
  std::optional<std::vector<std::string>> Scopes;

  static const auto& fields() {
    static const std::array t{
        models::field(&CreatedKey::CreatedAt, nullptr, "created_at"),
        models::field(&CreatedKey::ID, nullptr, "id"),
        models::field(&CreatedKey::Key, nullptr, "key"),
        models::field(&CreatedKey::Name, nullptr, "name"),
        models::field(&CreatedKey::Prefix, nullptr, "prefix"),
        models::field(&CreatedKey::Scopes, nullptr, "scopes"),
    };
    return t;
  }
};

}  // namespace

std::string sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
  return lowerHex(md, len);
}

GeneratedAPIKey generateAPIKey() {
  unsigned char raw[kKeyRandomBytes];
  if (RAND_bytes(raw, static_cast<int>(sizeof raw)) != 1) return {"", "", "random source failed"};
  std::string key = std::string(kKeyPrefix) + lowerHex(raw, sizeof raw);
  std::string digest = sha256Hex(key);
  if (digest.empty()) return {"", "", "digest failed"};
  return {std::move(key), std::move(digest), ""};
}

std::string apiKeyRequestError(bool bodyRead, const APIKeyRequest& body) {
  if (!bodyRead || body.Name.empty()) return "name is required";
  if (!body.Scopes || body.Scopes->empty()) return "at least one scope is required";
  for (const auto& scope : *body.Scopes)
    if (!isValidScope(scope)) return "unknown scope: " + scope;
  return "";
}

void ListAPIKeys(web::Ctx& ctx) {
  auto caller = callerId(ctx);
  if (!caller) return;
  database::Deadline dl = database::Deadline::seconds(kRequestSeconds);

  database::Document filter = database::Document()
                                  .add("user_id", *caller)
                                  .add("revoked_at", database::Document().add("$exists", false));
  // A find that cannot start answers the empty list; a read that stops part way
  // answers the keys read before it.
  auto found =
      database::GetCollection(models::APIKey::kCollection).findAs<models::APIKey>(dl, filter);

  std::vector<SafeKey> keys;
  if (found.started) {
    keys.reserve(found.records.size());
    for (const auto& k : found.records)
      keys.push_back({k.ID, k.Name, k.Scopes, k.Prefix, k.LastUsed, k.CreatedAt});
  }
  ctx.json(200, models::toJsonArray(keys));
}

void CreateAPIKey(web::Ctx& ctx) {
  auto caller = callerId(ctx);
  if (!caller) return;

  APIKeyRequest body;
  bool read = ctx.bind(body);
  if (std::string why = apiKeyRequestError(read, body); !why.empty()) {
    ctx.error(400, why);
    return;
  }

  GeneratedAPIKey made = generateAPIKey();
  if (!made.error.empty()) {
    ctx.error(500, "Failed to generate key");
    return;
  }

  models::APIKey rec;
  rec.ID = models::ObjectId::generate();
  rec.UserID = *caller;
  rec.Name = body.Name;
  rec.Scopes = body.Scopes;
  rec.KeyHash = made.digest;
  rec.Prefix = made.key.substr(0, kDisplayPrefixLength);
  rec.CreatedAt = models::Time::now();

  database::Deadline dl = database::Deadline::seconds(kRequestSeconds);
  if (!database::GetCollection(models::APIKey::kCollection).insert(dl, rec).ok) {
    ctx.error(500, "Failed to store key");
    return;
  }

  ctx.json(201, models::toJson(
                    CreatedKey{rec.CreatedAt, rec.ID, made.key, rec.Name, rec.Prefix, rec.Scopes}));
}

void RevokeAPIKey(web::Ctx& ctx) {
  auto caller = callerId(ctx);
  if (!caller) return;
  auto keyId = pathId(ctx, "keyId", "Invalid key ID");
  if (!keyId) return;
  database::Deadline dl = database::Deadline::seconds(kRequestSeconds);

  // Already revoked keys match too: revoking again moves revoked_at.
  database::Document filter = database::Document().add("_id", *keyId).add("user_id", *caller);
  database::Document update =
      database::Document().add("$set", database::Document().add("revoked_at", models::Time::now()));
  database::UpdateResult r =
      database::GetCollection(models::APIKey::kCollection).updateOne(dl, filter, update);
  if (r.status.ok && r.matched > 0) {
    ctx.message(200, "Key revoked");
    return;
  }
  ctx.error(404, "Key not found");
}

}  // namespace handlers
