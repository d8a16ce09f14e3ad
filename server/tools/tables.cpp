// vokt-tables: prints the server's route table and the JSON keys of its records, as
// one JSON object on standard output, for the test that holds the API description
// (api/openapi.yaml) against the server itself:
//
//   {"routes": [{"method": "GET", "path": "/api/health", "socket": false,
//                "guarded": false}, ...],
//    "records": {"User": {"keys": ["id", ...], "always": ["id", ...]}, ...}}
//
// routes come from the same registration as the server's (api::registerRoutes), in
// its order; "/*" is the static front end and the fallback. guarded tells that the
// request guard runs for the route, through its group or in its own chain. keys are
// a record's JSON keys in field order; always are those written even when the value
// is empty (the others are left out then). Nothing is connected or listened to.
#include <cstdio>
#include <string>
#include <string_view>

#include "api/routes.h"
#include "json/writer.h"
#include "middleware/auth.h"
#include "models/records.h"
#include "web/app.h"

namespace {

template <class R>
void writeRecord(json::Writer& w, std::string_view name) {
  const R empty{};
  w.key(name).beginObject();
  w.key("keys").beginArray();
  for (const auto& f : R::fields()) {
    if (f.jsonKey != nullptr) w.string(f.jsonKey);
  }
  w.endArray();
  w.key("always").beginArray();
  for (const auto& f : R::fields()) {
    if (f.jsonKey == nullptr) continue;
    json::Writer probe;
    probe.beginObject();
    f.ops->writeMember(probe, empty, f);
    probe.endObject();
    if (probe.take() != "{}") w.string(f.jsonKey);
  }
  w.endArray();
  w.endObject();
}

}  // namespace

int main() {
  web::App app("VOKT API");
  api::registerRoutes(app);

  json::Writer w;
  w.beginObject();
  w.key("routes").beginArray();
  for (const web::Route& r : app.router().routes()) {
    w.beginObject();
    w.key("method").string(r.method);
    w.key("path").string(r.pattern);
    w.key("socket").boolean(r.socket != nullptr);
    const bool ownGuard = !r.chain.empty() && r.chain.front() == &middleware::Protected;
    w.key("guarded").boolean(ownGuard || app.guardOf(r.pattern) == &middleware::Protected);
    w.endObject();
  }
  w.endArray();

  w.key("records").beginObject();
  writeRecord<models::User>(w, "User");
  writeRecord<models::Team>(w, "Team");
  writeRecord<models::TeamMember>(w, "TeamMember");
  writeRecord<models::Project>(w, "Project");
  writeRecord<models::ProjectMember>(w, "ProjectMember");
  writeRecord<models::BoardColumn>(w, "BoardColumn");
  writeRecord<models::Card>(w, "Card");
  writeRecord<models::Subtask>(w, "Subtask");
  writeRecord<models::Event>(w, "Event");
  writeRecord<models::Notification>(w, "Notification");
  writeRecord<models::Doc>(w, "Doc");
  writeRecord<models::File>(w, "File");
  writeRecord<models::Webhook>(w, "Webhook");
  writeRecord<models::Whiteboard>(w, "Whiteboard");
  writeRecord<models::ChatMessage>(w, "ChatMessage");
  writeRecord<models::APIKey>(w, "APIKey");
  w.endObject();
  w.endObject();

  std::string out = w.take();
  out += '\n';
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() ? 0 : 1;
}
