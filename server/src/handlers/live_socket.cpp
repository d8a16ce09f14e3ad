/*
 * Turns the messages of one event socket into subscribe and unsubscribe calls on the live
 * functions. EventsWS checks the token, registers the socket as a listener and returns a session
 * that holds both; from then on the session answers malformed messages itself and leaves every
 * other answer to the live functions. When the socket ends, the session takes its listener out
 * again.
 */
#include "handlers/live_socket.h"

#include <array>
#include <string>
#include <utility>

#include "handlers/live.h"
#include "handlers/rooms.h"
#include "models/codec.h"
#include "web/ctx.h"

namespace handlers {

using models::ObjectId;

namespace {

// An inbound message: absent keys are empty texts, other keys are ignored.
struct EventsFrame {
  std::string Type;
  std::string ProjectID;

  static const auto& fields() {
    static const std::array t{
        models::bodyField(&EventsFrame::Type, "type"),
        models::bodyField(&EventsFrame::ProjectID, "project_id"),
    };
    return t;
  }
};

class EventsSession final : public web::SocketSession {
 public:
  EventsSession(std::shared_ptr<web::Socket> conn, std::shared_ptr<live::Listener> listener)
      : conn_(std::move(conn)), listener_(std::move(listener)) {}

  void onMessage(std::string message) override {
    EventsFrame f;
    if (!models::bindJson(message, f)) return conn_->send(live::errorFrame("Invalid message"));
    // The type is judged before the id: {"type":"ping","project_id":"x"} gets "Unknown message
    // type", and so does {}, whose type is the empty text.
    const bool subscribing = f.Type == "subscribe";
    if (!subscribing && f.Type != "unsubscribe") {
      return conn_->send(live::errorFrame("Unknown message type"));
    }
    const auto project = ObjectId::parse(f.ProjectID);
    if (!project) return conn_->send(live::errorFrame("Invalid project ID"));
    if (subscribing) {
      live::subscribe(listener_, *project);
    } else {
      live::unsubscribe(listener_, *project);
    }
  }

  void onEnd(const web::SocketEnd&) override { live::stopListening(listener_); }

 private:
  const std::shared_ptr<web::Socket> conn_;
  const std::shared_ptr<live::Listener> listener_;
};

}  // namespace

std::shared_ptr<web::SocketSession> EventsWS(web::Ctx& upgrade, std::shared_ptr<web::Socket> conn) {
  const WSToken token = parseWSToken(upgrade.query("token"));
  // A token that verifies but carries a malformed user id is refused like a bad one.
  const auto user = token.ok ? ObjectId::parse(token.userID) : std::nullopt;
  if (!user) {
    refuseSocket(*conn, live::errorFrame("unauthorized"));
    return nullptr;
  }
  // conn is copied here because the session needs it too.
  auto listener = live::listen(conn, *user);
  return std::make_shared<EventsSession>(std::move(conn), std::move(listener));
}

}  // namespace handlers
