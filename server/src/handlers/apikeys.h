// Personal API keys: making a key, and the caller's list, creation and revocation.
//
// A key is "vokt_" followed by 64 lower-case hex characters (32 random bytes). Only
// its SHA-256 digest (lower-case hex) is stored, with its first 10 characters as a
// display prefix; the key text itself leaves the server once, in the creation
// answer. Revoking marks the record with revoked_at and hides it from the list; no
// record is ever deleted. Scopes are checked against kAPIKeyScopes (exact text) and
// stored as sent, order and repeats kept; nothing enforces them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/groups.h"
#include "models/fields.h"

namespace web {
class Ctx;
}

namespace handlers {

// The valid scopes, in their documented order.
inline constexpr std::array<std::string_view, 9> kAPIKeyScopes = {
    "read:projects", "write:projects", "read:boards",  //
    "write:boards",  "read:teams",     "write:teams",  //
    "read:files",    "write:files",    "read:notifications",
};

// A freshly made key: the key text and its digest, or an error text (and neither)
// when the random source fails.
struct GeneratedAPIKey {
  std::string key;
  std::string digest;
  std::string error;  // "" on success
};

GeneratedAPIKey generateAPIKey();

// Lower-case hex of the SHA-256 digest of text; "" if the digest cannot be computed.
std::string sha256Hex(std::string_view text);

// The body of a key creation.
struct APIKeyRequest {
  std::string Name;
  std::optional<std::vector<std::string>> Scopes;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&APIKeyRequest::Name, "name"),
        models::bodyField(&APIKeyRequest::Scopes, "scopes"),
    };
    return t;
  }
};

// The 400 text for a creation body, checked in order: unreadable body or no name,
// no scopes, the first unknown scope. "" when the request is acceptable.
std::string apiKeyRequestError(bool bodyRead, const APIKeyRequest& body);

void ListAPIKeys(web::Ctx& ctx);
void CreateAPIKey(web::Ctx& ctx);
void RevokeAPIKey(web::Ctx& ctx);

void apiKeyRoutes(Groups& g);

}  // namespace handlers
