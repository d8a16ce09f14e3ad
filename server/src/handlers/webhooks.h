// Webhook registrations of a project: a named target URL with a type, an optional
// shared secret and an active/inactive status.
//
// Only registrations are kept: nothing is ever sent to a webhook URL and nothing
// else in the server reads them. Any member of the project lists them, newest
// first; admins create (name and url required, checked before the caller's role),
// update, toggle and delete them. The type defaults to "custom". A secret is kept
// only as the lower-case hex SHA-256 digest of its bytes in secret_hash, which no
// answer carries; no route changes it after creation. An update sets only the
// non-empty name, url and type the body gives (an unreadable body gives none); a
// toggle makes "active" "inactive" and anything else "active". Both move
// updated_at and answer the webhook as stored.
#pragma once

#include <string>
#include <string_view>

#include "handlers/groups.h"

namespace web {
class Ctx;
}

namespace handlers {

// The status a toggle gives a webhook whose status is `current`.
std::string toggledWebhookStatus(std::string_view current);

void ListWebhooks(web::Ctx& ctx);
void CreateWebhook(web::Ctx& ctx);
void UpdateWebhook(web::Ctx& ctx);
void ToggleWebhook(web::Ctx& ctx);
void DeleteWebhook(web::Ctx& ctx);

void webhookRoutes(Groups& g);

}  // namespace handlers
