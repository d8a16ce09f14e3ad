#include "handlers/chat.h"

#include <bson/bson.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "database/records.h"
#include "handlers/kit.h"
#include "handlers/rooms.h"
#include "json/writer.h"
#include "models/codec.h"
#include "models/records.h"
#include "models/strings.h"
#include "web/ctx.h"

namespace handlers {

using database::Document;
using database::Fields;
using database::Records;
using database::where;
using models::ChatMessage;
using models::ObjectId;
using models::Time;

namespace {

// Each store step of the chat socket.
constexpr int kChatSeconds = 5;
constexpr size_t kMaxContent = 5000;
constexpr int64_t kDefaultPage = 50;
constexpr int64_t kMaxPage = 200;

// An inbound frame: absent keys are empty texts, other keys are ignored, a value of
// another type than text (null aside) makes the frame undecodable.
struct ChatFrame {
  std::string Type;
  std::string Content;
  std::string MessageID;
  std::string ReplyTo;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&ChatFrame::Type, "type"),
        models::bodyField(&ChatFrame::Content, "content"),
        models::bodyField(&ChatFrame::MessageID, "message_id"),
        models::bodyField(&ChatFrame::ReplyTo, "reply_to"),
    };
    return t;
  }
};

// {"message": text, "type": "error"}: the refusal of a sign-in ("unauthorized"),
// or the failure of the sender's own frame, sent to the sender alone.
std::string errorFrame(std::string_view text) {
  return json::object({{"message", json::str(text)}, {"type", json::str("error")}});
}

database::Deadline chatDeadline() {
  return storeDeadline(kChatSeconds);
}

// {"type":"presence","users"} to every client, the users read in the same hold of
// the room's lock as the sends, so the last presence a client gets is the room's.
// A presence frame still waiting for a slow reader gives way to the next (a list
// frame, web/socket.h).
void announcePresence(const chatRoom& room) {
  room.withClients([&room](const Clients& clients) {
    room.deliver(nullptr,
                 web::makeFrame(json::object({{"type", json::str("presence")},
                                              {"users", chatRoom::onlineUsersOf(clients)}})),
                 web::FrameKind::kList);
  });
}

// The content of a message or an edit: trimmed, 1 to 5000 bytes; "" when unusable.
std::string usableContent(std::string_view content) {
  std::string_view t = models::trimSpace(content);
  if (t.size() > kMaxContent) return {};
  return std::string(t);
}

class ChatSession final : public web::SocketSession {
 public:
  ChatSession(SocketSignIn in, std::shared_ptr<web::Socket> conn, std::shared_ptr<chatRoom> room)
      : in_(std::move(in)), conn_(std::move(conn)), room_(std::move(room)) {}

  void onMessage(std::string message) override {
    ChatFrame f;
    if (!models::bindJson(message, f)) return;
    if (f.Type == "message") {
      post(f);
    } else if (f.Type == "edit") {
      edit(f);
    } else if (f.Type == "delete") {
      remove(f);
    } else if (f.Type == "typing") {
      room_->broadcast(conn_.get(), web::makeFrame(json::object({
                                        {"name", json::str(in_.name)},
                                        {"type", json::str("typing")},
                                        {"user_id", json::str(in_.userID)},
                                    })));
    }
  }

  void onEnd(const web::SocketEnd&) override {
    // Shared rooms announce from the broker's view of the room.
    if (leaveChatRoom(in_.key, *room_, conn_.get()) > 0 && !sharedRooms()) {
      announcePresence(*room_);
    }
  }

 private:
  void post(const ChatFrame& f) {
    std::string content = usableContent(f.Content);
    if (content.empty()) return;
    ChatMessage m;
    m.ID = ObjectId::generate();
    m.TeamID = in_.id;
    m.UserID = in_.user;
    m.UserName = in_.name;
    m.Content = std::move(content);
    m.CreatedAt = Time::now();
    if (auto reply = ObjectId::parse(f.ReplyTo)) m.ReplyTo = *reply;
    // Only a stored message reaches the room; the sender hears of a failure.
    if (!Records<ChatMessage>().insert(chatDeadline(), m).ok()) {
      conn_->send(errorFrame("Failed to send message"));
      return;
    }
    room_->broadcastAll(web::makeFrame(
        json::object({{"message", models::toJson(m)}, {"type", json::str("message")}})));
  }

  void edit(const ChatFrame& f) {
    std::string content = usableContent(f.Content);
    auto id = ObjectId::parse(f.MessageID);
    if (content.empty() || !id) return;
    const Time now = Time::now();
    auto filter = ownMessage(*id).add(&ChatMessage::Deleted, Document().add("$ne", true));
    auto done = Records<ChatMessage>().set(
        chatDeadline(), filter,
        Fields<ChatMessage>().add(&ChatMessage::Content, content).add(&ChatMessage::EditedAt, now));
    if (!done.ok()) return conn_->send(errorFrame("Failed to edit message"));
    if (done.value.modified == 0) return;
    room_->broadcastAll(web::makeFrame(json::object({
        {"content", json::str(content)},
        {"edited_at", json::str(now.rfc3339())},
        {"message_id", json::str(id->hex())},
        {"type", json::str("edit")},
    })));
  }

  void remove(const ChatFrame& f) {
    auto id = ObjectId::parse(f.MessageID);
    if (!id) return;
    auto done = Records<ChatMessage>().set(
        chatDeadline(), ownMessage(*id),
        Fields<ChatMessage>().add(&ChatMessage::Deleted, true).add(&ChatMessage::Content, ""));
    if (!done.ok()) return conn_->send(errorFrame("Failed to delete message"));
    // A message deleted before is matched but not changed: nothing is sent.
    if (done.value.modified == 0) return;
    room_->broadcastAll(web::makeFrame(json::object({
        {"message_id", json::str(id->hex())},
        {"type", json::str("delete")},
    })));
  }

  // The sender's own message of this team with that id.
  Fields<ChatMessage> ownMessage(const ObjectId& id) const {
    return where(&ChatMessage::ID, id)
        .add(&ChatMessage::UserID, in_.user)
        .add(&ChatMessage::TeamID, in_.id);
  }

  const SocketSignIn in_;
  const std::shared_ptr<web::Socket> conn_;
  const std::shared_ptr<chatRoom> room_;
};

}  // namespace

std::shared_ptr<web::SocketSession> TeamChatWS(web::Ctx& upgrade,
                                               std::shared_ptr<web::Socket> conn) {
  const uint64_t endings = accessEndingsSoFar();
  std::optional<SocketSignIn> in = signInSocket(upgrade);
  const database::Status access =
      in ? getTeamRole(chatDeadline(), in->id, in->user).status : database::Status::notFound();
  if (!access.ok()) {
    // A store that could not be asked is no refusal: the client may try again.
    refuseSocket(*conn, errorFrame(access.isStoreFailure() ? kAccessUnknown : "unauthorized"));
    return nullptr;
  }
  auto room = joinChatRoom(in->key, wsClient{conn, in->userID, in->name});
  if (!sharedRooms()) announcePresence(*room);
  // A membership that ended between the check and the join was swept without this
  // socket.
  closeIfAccessEndedMeanwhile(endings, *conn,
                              [&] { return getTeamRole(chatDeadline(), in->id, in->user).ok(); });
  return std::make_shared<ChatSession>(std::move(*in), std::move(conn), std::move(room));
}

int64_t chatPageSize(std::string_view limit) {
  std::string text(limit.empty() ? std::string_view("50") : limit);
  bson_decimal128_t dec;
  if (!bson_decimal128_from_string(text.c_str(), &dec)) return kDefaultPage;
  char canonical[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&dec, canonical);
  int64_t n = 0;
  bool digits = false;
  for (const char* p = canonical; *p >= '0' && *p <= '9'; ++p) {
    digits = true;
    n = n * 10 + (*p - '0');
    if (n > kMaxPage) return kDefaultPage;
  }
  if (!digits || n < 1) return kDefaultPage;
  return n;
}

void ListChatMessages(web::Ctx& ctx) {
  Request r(ctx);
  r.caller();
  const ObjectId teamId = r.pathId("teamId", "Invalid team ID");
  if (r.failed()) return;
  const int64_t pageSize = chatPageSize(ctx.query("limit"));
  auto filter = where(&ChatMessage::TeamID, teamId);
  if (auto before = ObjectId::parse(ctx.query("before"))) {
    filter.add(&ChatMessage::ID, Document().add("$lt", *before));
  }
  r.teamMember(teamId, "Access denied");
  if (r.failed()) return;

  database::FindOptions opts;
  opts.sort = Fields<ChatMessage>().add(&ChatMessage::ID, -1);
  opts.limit = pageSize;
  auto found = r.find<ChatMessage>(filter, "Failed to fetch messages", opts);
  if (r.failed()) return;
  if (!found.ok()) return ctx.error(500, "Failed to decode messages");
  std::reverse(found.value.begin(), found.value.end());
  ctx.json(200, models::toJsonArray(found.value));
}

void chatRoutes(Groups& g) {
  g.teams.get("/:teamId/chat", {ListChatMessages});
}

}  // namespace handlers
