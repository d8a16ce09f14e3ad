#include "handlers/whiteboard.h"

#include <array>
#include <utility>

#include "database/records.h"
#include "handlers/kit.h"
#include "handlers/rooms.h"
#include "json/writer.h"
#include "log/log.h"
#include "models/codec.h"
#include "models/json_view.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

using database::Fields;
using database::Records;
using database::where;
using models::ObjectId;
using models::Time;
using models::Whiteboard;
using models::detail::JsonView;

namespace {

struct SaveWhiteboardBody {
  std::string Data;

  static const auto& fields() {
    static const std::array t{models::bodyField(&SaveWhiteboardBody::Data, "data")};
    return t;
  }
};

// {"payload": text, "type": "error"}: the refusal of a sign-in.
std::string errorFrame(std::string_view text) {
  return json::object({{"payload", json::str(text)}, {"type", json::str("error")}});
}

std::string saved(const ObjectId& id, const ObjectId& projectId, const Time& at) {
  return json::object({
      {"id", json::str(id.hex())},
      {"project_id", json::str(projectId.hex())},
      {"updated_at", json::str(at.rfc3339())},
  });
}

// {"type":kind,"name","user_id","users"} about one client, with the users read in
// the same hold of the room's lock as the sends.
std::string presenceOf(std::string_view kind, const wsClient& who, const std::string& users) {
  return json::object({
      {"name", json::str(who.name)},
      {"type", json::str(kind)},
      {"user_id", json::str(who.userID)},
      {"users", users},
  });
}

void writeValue(json::Writer& w, const JsonView& v);

// The members of obj by key; when given, "name" and "user_id" take the sender's
// values in place of whatever obj has there.
void writeObject(json::Writer& w, const JsonView& obj, const wsClient* sender) {
  struct Replacement {
    std::string_view key;
    std::string_view value;
  };
  // In ascending order of their keys, like the members.
  std::array<Replacement, 2> replaced{};
  size_t next = 0, count = 0;
  if (sender != nullptr) {
    replaced = {Replacement{"name", sender->name}, Replacement{"user_id", sender->userID}};
    count = replaced.size();
  }
  w.beginObject();
  obj.forEachMemberByKey([&](std::string_view key, const JsonView& value) {
    while (next < count && replaced[next].key < key) {
      w.key(replaced[next].key).string(replaced[next].value);
      ++next;
    }
    if (next < count && replaced[next].key == key) return true;  // written next
    w.key(key);
    writeValue(w, value);
    return true;
  });
  for (; next < count; ++next) w.key(replaced[next].key).string(replaced[next].value);
  w.endObject();
}

void writeValue(json::Writer& w, const JsonView& v) {
  switch (v.kind()) {
    case JsonView::Kind::kNull: w.null(); break;
    case JsonView::Kind::kBool: w.boolean(v.boolean()); break;
    case JsonView::Kind::kInt64:
    case JsonView::Kind::kUint64:
    case JsonView::Kind::kDouble: w.scriptNumber(v.number()); break;
    case JsonView::Kind::kString: w.string(v.string()); break;
    case JsonView::Kind::kArray:
      w.beginArray();
      v.forEachElement([&](const JsonView& e) {
        writeValue(w, e);
        return true;
      });
      w.endArray();
      break;
    case JsonView::Kind::kObject: writeObject(w, v, nullptr); break;
  }
}

class WhiteboardSession final : public web::SocketSession {
 public:
  WhiteboardSession(SocketSignIn in, wsClient me, std::shared_ptr<whiteboardRoom> room)
      : in_(std::move(in)), me_(std::move(me)), room_(std::move(room)) {}

  void onMessage(std::string message) override {
    std::optional<std::string> frame = relayFrame(message, me_.userID, me_.name);
    if (frame) room_->broadcast(me_.conn.get(), web::makeFrame(std::move(*frame)));
  }

  void onEnd(const web::SocketEnd& end) override {
    if (end.closeCode != 1000 && end.closeCode != 1001 && end.closeCode != 1005) {
      logging::printf("WS error board={} user={}: {}", in_.key, in_.userID, end.error);
    }
    // Shared rooms announce from the broker's view of the room.
    if (leaveRoom(in_.key, *room_, me_.conn.get()) == 0 || sharedRooms()) return;
    room_->withClients([&](const Clients& clients) {
      room_->deliver(nullptr,
                     web::makeFrame(presenceOf("leave", me_, whiteboardRoom::userListOf(clients))));
    });
  }

 private:
  const SocketSignIn in_;
  const wsClient me_;
  const std::shared_ptr<whiteboardRoom> room_;
};

}  // namespace

std::optional<std::string> relayFrame(std::string_view message, std::string_view userID,
                                      std::string_view name) {
  const wsClient sender{nullptr, std::string(userID), std::string(name)};
  std::optional<std::string> out;
  // Numbers pass through as doubles, minus zero too.
  models::detail::withParsedJson(
      message,
      [&](const JsonView& root) {
        if (root.kind() != JsonView::Kind::kObject) return false;
        json::Writer w;
        writeObject(w, root, &sender);
        out = w.take();
        return true;
      },
      /*minusZeroAsDouble=*/true);
  return out;
}

void GetWhiteboard(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  r.projectMember(projectId, "Access denied");
  if (r.failed()) return;

  auto found = Records<Whiteboard>().findOne(r.dl(), where(&Whiteboard::ProjectID, projectId));
  if (found.status.isStoreFailure()) return r.unavailable("Failed to fetch whiteboard");
  if (found.status.isNotFound()) {
    return ctx.json(200, json::object({
                             {"data", json::str("")},
                             {"id", "null"},
                             {"project_id", json::str(projectId.hex())},
                             {"updated_at", "null"},
                         }));
  }
  if (!found.ok()) return ctx.error(500, "Failed to fetch whiteboard");
  ctx.json(200, models::toJson(found.value));
}

void SaveWhiteboard(web::Ctx& ctx) {
  Request r(ctx);
  const ObjectId me = r.caller();
  const ObjectId projectId = r.pathId("projectId", "Invalid project ID");
  const auto body = r.body<SaveWhiteboardBody>("Invalid request body");
  r.projectRole(projectId, RoleEditor, "Insufficient permissions");
  if (r.failed()) return;

  const Time now = Time::now();
  constexpr std::string_view kFailed = "Failed to save whiteboard";
  const auto ofProject = where(&Whiteboard::ProjectID, projectId);
  auto found = Records<Whiteboard>().findOne(r.dl(), ofProject);
  if (found.status.isStoreFailure()) return r.unavailable(kFailed);
  bool lostFirstSave = false;
  if (found.status.isNotFound()) {
    Whiteboard wb;
    wb.ID = ObjectId::generate();
    wb.ProjectID = projectId;
    wb.Data = body.Data;
    wb.CreatedBy = me;
    wb.CreatedAt = now;
    wb.UpdatedAt = now;
    // The unique index on project_id keeps one record per project: when another
    // first save made it since the read, this save updates that record instead.
    const database::Status inserted = Records<Whiteboard>().insert(r.dl(), wb);
    if (!inserted.isDuplicate()) {
      if (!r.check(inserted, kFailed)) return;
      return ctx.json(200, saved(wb.ID, projectId, now));
    }
    lostFirstSave = true;
  }

  // A record that does not decode is still this project's record: it is saved
  // over, and its id is not known (the zero id).
  const auto matched = r.set<Whiteboard>(
      ofProject,
      Fields<Whiteboard>().add(&Whiteboard::Data, body.Data).add(&Whiteboard::UpdatedAt, now),
      kFailed);
  // Gone since the read: its project was deleted meanwhile.
  if (!matched || !r.require(*matched > 0, 404, "Whiteboard not found")) return;
  ObjectId id = found.ok() ? found.value.ID : ObjectId{};
  if (lostFirstSave) {
    if (const auto stored = r.findOne<Whiteboard>(ofProject, kFailed)) id = stored->ID;
    if (r.failed()) return;
  }
  ctx.json(200, saved(id, projectId, now));
}

std::shared_ptr<web::SocketSession> WhiteboardWS(web::Ctx& upgrade,
                                                 std::shared_ptr<web::Socket> conn) {
  const uint64_t endings = accessEndingsSoFar();
  std::optional<SocketSignIn> in = signInSocket(upgrade);
  const database::Status access =
      in ? getProjectRole(storeDeadline(kRequestSeconds), in->id, in->user).status
         : database::Status::notFound();
  if (!access.ok()) {
    // A store that could not be asked is no refusal: the client may try again.
    refuseSocket(*conn, errorFrame(access.isStoreFailure() ? kAccessUnknown : "unauthorized"));
    return nullptr;
  }
  wsClient me{conn, in->userID, in->name};
  auto room = joinRoom(in->key, me);
  if (!sharedRooms()) {
    room->withClients([&](const Clients& clients) {
      const std::string users = whiteboardRoom::userListOf(clients);
      room->deliver(nullptr, web::makeFrame(presenceOf("join", me, users)));
      conn->send(json::object({{"type", json::str("users")}, {"users", users}}));
    });
  }
  // An access that ended between the check and the join was swept without this
  // socket.
  closeIfAccessEndedMeanwhile(endings, *conn, [&] {
    return getProjectRole(storeDeadline(kRequestSeconds), in->id, in->user).ok();
  });
  return std::make_shared<WhiteboardSession>(std::move(*in), std::move(me), std::move(room));
}

void whiteboardRoutes(Groups& g) {
  g.projects.get("/:projectId/whiteboard", {GetWhiteboard});
  g.projects.put("/:projectId/whiteboard", {SaveWhiteboard});
}

}  // namespace handlers
