#include "handlers/events.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/kit.h"
#include "handlers/listing_keys.h"
#include "models/codec.h"
#include "models/listing_keys.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

using database::Fields;
using database::nonEmpty;
using database::Patch;
using database::Records;
using database::where;
using models::Event;
using models::ObjectId;

namespace {

struct EventBody {
  std::string Title;
  std::string Date;
  std::string TimeText;
  std::string Color;
  std::string Description;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&EventBody::Title, "title"),
        models::bodyField(&EventBody::Date, "date"),
        models::bodyField(&EventBody::TimeText, "time"),
        models::bodyField(&EventBody::Color, "color"),
        models::bodyField(&EventBody::Description, "description"),
    };
    return t;
  }
};

// A calendar as its list and create routes name it.
struct Calendar {
  std::string_view scope;
  std::string_view param;
  std::string_view invalidId;
};

constexpr Calendar kTeamCalendar{kTeamEventScope, "teamId", "Invalid team ID"};
constexpr Calendar kProjectCalendar{kProjectEventScope, "projectId", "Invalid project ID"};

// The caller's role in a scope: the team role for "org", the project role for any
// other scope. Without a minimum any role found admits him.
void admitToScope(Request& r, std::string_view scope, const ObjectId& scopeId,
                  std::optional<int64_t> min, std::string_view refusal) {
  if (scope == kTeamEventScope) {
    r.teamAccess(scopeId, min, refusal);
  } else {
    r.projectAccess(scopeId, min, refusal);
  }
}

void listEvents(web::Ctx& ctx, const Calendar& cal) {
  Request r(ctx);
  r.caller();
  const ObjectId scopeId = r.pathId(cal.param, cal.invalidId);
  admitToScope(r, cal.scope, scopeId, std::nullopt, "Access denied");
  if (r.failed()) return;

  auto scoped = where(&Event::ScopeID, scopeId).add(&Event::Scope, cal.scope);
  database::Document filter = scoped.doc();
  if (const std::string month = ctx.query("month"); !month.empty()) {
    // Appended rather than "^" + ...: gcc 12 warns falsely (-Wrestrict) on the latter.
    std::string pattern = "^";
    pattern += literalPattern(month);
    filter.add(models::storeKey(&Event::Date), database::Regex{std::move(pattern), ""});
    // The store serves no pattern from an index, but the events' month key
    // (handlers/listing_keys.h); the pattern keeps the answer what it was.
    if (models::isMonthKey(month) && monthKeysFilled()) filter.add(models::kDateMonthKey, month);
  }
  database::FindOptions opts;
  opts.sort = Fields<Event>().add(&Event::Date, 1);
  const auto found = r.find<Event>(filter, "Failed to fetch events", opts);
  if (r.failed()) return;
  // An event that does not decode ends the list with the events before it.
  ctx.json(200, models::toJsonArray(found.value));
}

void createEvent(web::Ctx& ctx, const Calendar& cal) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const ObjectId scopeId = r.pathId(cal.param, cal.invalidId);
  // Title and date are checked before the caller's role.
  const auto body = r.body<EventBody>("title and date are required");
  r.require(!body.Title.empty() && !body.Date.empty(), 400, "title and date are required");
  admitToScope(r, cal.scope, scopeId, RoleEditor, "Insufficient permissions");
  if (r.failed()) return;

  Event ev;
  ev.ID = ObjectId::generate();
  ev.Title = body.Title;
  ev.Date = body.Date;
  ev.TimeText = body.TimeText;
  ev.Color = body.Color;
  ev.Description = body.Description;
  ev.Scope = std::string(cal.scope);
  ev.ScopeID = scopeId;
  ev.CreatedBy = me;
  ev.CreatedAt = models::Time::now();
  ev.UpdatedAt = ev.CreatedAt;
  if (!r.insert(ev, "Failed to create event")) return;
  ctx.json(201, models::toJson(ev));
}

}  // namespace

void ListTeamEvents(web::Ctx& ctx) {
  listEvents(ctx, kTeamCalendar);
}

void CreateTeamEvent(web::Ctx& ctx) {
  createEvent(ctx, kTeamCalendar);
}

void ListProjectEvents(web::Ctx& ctx) {
  listEvents(ctx, kProjectCalendar);
}

void CreateProjectEvent(web::Ctx& ctx) {
  createEvent(ctx, kProjectCalendar);
}

void UpdateEvent(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId eventId = r.pathId("eventId", "Invalid event ID");
  constexpr UpdateTexts kTexts{.notFound = "Event not found",
                               .failed = "Failed to update event",
                               .reloadFailed = "Failed to fetch updated event"};
  const Event before = r.mustFind<Event>(eventId, kTexts.notFound, kTexts.failed);
  admitToScope(r, before.Scope, before.ScopeID, RoleEditor, "Insufficient permissions");
  // An empty text never clears a field; an unreadable body gives nothing, and the
  // update still moves updated_at.
  Patch<Event> patch{nonEmpty(&Event::Title), nonEmpty(&Event::Date), nonEmpty(&Event::TimeText),
                     nonEmpty(&Event::Color), nonEmpty(&Event::Description)};
  r.bindIfReadable(patch);
  database::Document fields = patch.set();
  if (patch.given(&Event::Date)) {
    // The month key goes with the date (models/listing_keys.h), in the same write.
    if (auto m = models::monthKeyOf(patch.record().Date)) {
      fields.add(models::kDateMonthKey, *m);
    } else {
      fields.addNull(models::kDateMonthKey);
    }
  }
  const Event ev = r.setAndReload<Event>(eventId, std::move(fields), kTexts);
  if (r.failed()) return;
  ctx.json(200, models::toJson(ev));
}

void DeleteEvent(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId eventId = r.pathId("eventId", "Invalid event ID");
  constexpr std::string_view kFailed = "Failed to delete event";
  const Event ev = r.mustFind<Event>(eventId, "Event not found", kFailed);
  admitToScope(r, ev.Scope, ev.ScopeID, RoleAdmin, "Insufficient permissions");
  r.deleteFound<Event>(eventId, "Event not found", kFailed);
  if (r.failed()) return;
  ctx.message(200, "Event deleted");
}

void eventRoutes(Groups& g) {
  g.teams.get("/:teamId/events", {ListTeamEvents});
  g.teams.post("/:teamId/events", {CreateTeamEvent});
  g.projects.get("/:projectId/events", {ListProjectEvents});
  g.projects.post("/:projectId/events", {CreateProjectEvent});
  g.events.put("/:eventId", {UpdateEvent});
  g.events.del("/:eventId", {DeleteEvent});
}

}  // namespace handlers
