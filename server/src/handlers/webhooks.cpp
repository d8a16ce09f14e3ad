#include "handlers/webhooks.h"

#include <array>
#include <string>

#include "handlers/apikeys.h"
#include "handlers/kit.h"
#include "models/codec.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

using database::Fields;
using database::nonEmpty;
using database::Patch;
using database::Records;
using database::where;
using models::ObjectId;
using models::Webhook;

namespace {

constexpr const char* kDefaultType = "custom";
constexpr const char* kActive = "active";
constexpr const char* kInactive = "inactive";

constexpr UpdateTexts kUpdateTexts{.notFound = "Webhook not found",
                                   .failed = "Failed to update webhook",
                                   .reloadFailed = "Failed to fetch updated webhook"};

struct CreateWebhookBody {
  std::string Name;
  std::string Type;
  std::string URL;
  std::string Secret;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&CreateWebhookBody::Name, "name"),
        models::bodyField(&CreateWebhookBody::Type, "type"),
        models::bodyField(&CreateWebhookBody::URL, "url"),
        models::bodyField(&CreateWebhookBody::Secret, "secret"),
    };
    return t;
  }
};

// The opening of the routes that name a webhook by its id: the webhook, and the
// caller's admin role in its project.
Webhook adminsWebhook(Request& r, std::string_view failText) {
  r.caller();
  const ObjectId id = r.pathId("webhookId", "Invalid webhook ID");
  Webhook hook = r.mustFind<Webhook>(id, "Webhook not found", failText);
  r.projectRole(hook.ProjectID, RoleAdmin, "Insufficient permissions");
  return hook;
}

}  // namespace

std::string toggledWebhookStatus(std::string_view current) {
  return current == kActive ? kInactive : kActive;
}

void ListWebhooks(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  r.projectMember(projectId, "Access denied");
  if (r.failed()) return;

  database::FindOptions opts;
  opts.sort = Fields<Webhook>().add(&Webhook::CreatedAt, -1);
  const auto found =
      r.find<Webhook>(where(&Webhook::ProjectID, projectId), "Failed to fetch webhooks", opts);
  if (r.failed()) return;
  // A webhook that does not decode ends the list with the webhooks before it.
  ctx.json(200, models::toJsonArray(found.value));
}

void CreateWebhook(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  // Name and url are checked before the caller's role.
  const auto body = r.body<CreateWebhookBody>("name and url are required");
  r.require(!body.Name.empty() && !body.URL.empty(), 400, "name and url are required");
  r.projectRole(projectId, RoleAdmin, "Insufficient permissions");
  if (r.failed()) return;

  Webhook hook;
  hook.ID = ObjectId::generate();
  hook.ProjectID = projectId;
  hook.Name = body.Name;
  hook.URL = body.URL;
  hook.Type = body.Type.empty() ? kDefaultType : body.Type;
  hook.Status = kActive;
  hook.CreatedBy = me;
  hook.CreatedAt = models::Time::now();
  hook.UpdatedAt = hook.CreatedAt;
  if (!body.Secret.empty()) {
    // Only the digest is kept; without it (the digest cannot be computed) the
    // webhook would look as if it had no secret.
    hook.SecretHash = sha256Hex(body.Secret);
    if (!r.check(!hook.SecretHash.empty(), "Failed to hash secret")) return;
  }
  if (!r.insert(hook, "Failed to create webhook")) return;
  ctx.json(201, models::toJson(hook));
}

void UpdateWebhook(web::Ctx& ctx) {
  Request r(ctx);
  const Webhook before = adminsWebhook(r, kUpdateTexts.failed);
  // An empty text never clears a field; an unreadable body gives nothing, and the
  // update still moves updated_at.
  Patch<Webhook> patch{nonEmpty(&Webhook::Name), nonEmpty(&Webhook::URL), nonEmpty(&Webhook::Type)};
  r.bindIfReadable(patch);
  const Webhook hook = r.setAndReload<Webhook>(before.ID, patch.set(), kUpdateTexts);
  if (r.failed()) return;
  ctx.json(200, models::toJson(hook));
}

void ToggleWebhook(web::Ctx& ctx) {
  Request r(ctx);
  const Webhook before = adminsWebhook(r, kUpdateTexts.failed);
  const Webhook hook = r.setAndReload<Webhook>(
      before.ID, Fields<Webhook>().add(&Webhook::Status, toggledWebhookStatus(before.Status)),
      kUpdateTexts);
  if (r.failed()) return;
  ctx.json(200, models::toJson(hook));
}

void DeleteWebhook(web::Ctx& ctx) {
  Request r(ctx);
  const Webhook hook = adminsWebhook(r, "Failed to delete webhook");
  r.deleteFound<Webhook>(hook.ID, "Webhook not found", "Failed to delete webhook");
  if (r.failed()) return;
  ctx.message(200, "Webhook deleted");
}

void webhookRoutes(Groups& g) {
  g.projects.get("/:projectId/webhooks", {ListWebhooks});
  g.projects.post("/:projectId/webhooks", {CreateWebhook});
  g.webhooks.put("/:webhookId", {UpdateWebhook});
  g.webhooks.put("/:webhookId/toggle", {ToggleWebhook});
  g.webhooks.del("/:webhookId", {DeleteWebhook});
}

}  // namespace handlers
