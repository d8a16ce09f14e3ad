/*
 * Keeps the live chat and whiteboard rooms of this process in one registry per kind, and closes
 * sockets whose user has lost access. A join or leave takes the registry's lock and then the
 * room's, in that order; a broadcast takes the room's lock alone, or goes to the shared rooms when
 * they are set. With shared rooms a new client first waits and counts as present only once admit
 * moves it over. The sweeps at the end gather users or sockets under the locks and do store reads
 * and closing after releasing them.
 */
#include "handlers/rooms.h"

#include <atomic>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "database/records.h"
#include "handlers/chat.h"
#include "handlers/live_socket.h"
#include "handlers/roles.h"
#include "handlers/whiteboard.h"
#include "json/writer.h"
#include "log/log.h"
#include "middleware/auth.h"
#include "middleware/tokens.h"
#include "models/records.h"
#include "web/ctx.h"

namespace handlers {

using models::ObjectId;

RoomLock::RoomLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // By default glibc lets new readers pass a waiting writer, so steady broadcasts could hold up
  // joins and leaves. With this kind a waiting writer goes first, and in return a thread must not
  // take the shared lock twice: the second take could wait for a writer that waits for the first.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) logging::fatal("cannot make a room lock");
  pthread_rwlockattr_destroy(&attr);
}

RoomLock::~RoomLock() {
  pthread_rwlock_destroy(&rw_);
}

void RoomLock::lock() {
  pthread_rwlock_wrlock(&rw_);
}
void RoomLock::unlock() {
  pthread_rwlock_unlock(&rw_);
}
void RoomLock::lock_shared() {
  pthread_rwlock_rdlock(&rw_);
}
void RoomLock::unlock_shared() {
  pthread_rwlock_unlock(&rw_);
}

Registry<chatRoom> chatRooms;
Registry<whiteboardRoom> wsRooms;

namespace {

std::string userObject(const wsClient& c) {
  return json::object({{"name", json::str(c.name)}, {"user_id", json::str(c.userID)}});
}

// Null means that the rooms live in this process alone; joins, leaves and broadcasts each look
// here to choose their path.
std::atomic<SharedRooms*> shared{nullptr};

template <class R>
std::shared_ptr<R> findOrMake(Registry<R>& registry, const std::string& key) {
  // The lookup inserts an empty slot for a new key, filled at once. The caller must hold the
  // registry's lock, or two joins could make two rooms for one key.
  auto& slot = registry.rooms[key];
  if (!slot) slot = std::make_shared<R>(R::kKind, key);
  return slot;
}

// Finding the room and entering it happen under one hold of the registry's lock. Otherwise a leave
// in between could find the room empty and drop it, and the client would sit in a room that no key
// leads to.
template <class R>
std::shared_ptr<R> joinIn(Registry<R>& registry, const std::string& key, wsClient client,
                          std::shared_ptr<R> (*get)(const RegistryHold&, const std::string&)) {
  RegistryHold hold(registry.mu);
  std::shared_ptr<R> room = get(hold, key);
  std::unique_lock<RoomLock> change(room->mu);
  if (SharedRooms* s = sharedRooms()) {
    // Under the registry's lock, so that the shared rooms hear of joins and leaves
    // in its order.
    s->joined(R::kKind, key, room, client.conn, client.userID, client.name);
    const web::Socket* conn = client.conn.get();
    room->waiting[conn] = std::move(client);
  } else {
    room->add(std::move(client));
  }
  return room;
}

// Undoes joinIn, whether the client was admitted or still waiting, and returns how many clients of
// both sorts remain.
template <class R>
size_t leaveFrom(Registry<R>& registry, const std::string& key, R& room, const web::Socket* conn) {
  RegistryHold hold(registry.mu);
  size_t remaining;
  {
    std::unique_lock<RoomLock> change(room.mu);
    room.remove(conn);
    room.waiting.erase(conn);
    // Waiting clients count too, so a room is not dropped under someone who has joined but is not
    // yet admitted.
    remaining = room.clients.size() + room.waiting.size();
  }
  // The room's lock is already released here, before the erase below, which may destroy the room
  // along with its lock. The registry's lock is still held, which keeps leaves in order with
  // joins.
  if (SharedRooms* s = sharedRooms()) s->left(R::kKind, key, conn);
  if (remaining == 0) {
    // Only this room: a room is removed only when empty, and joins take the same
    // registry lock, so the key still names it.
    auto it = registry.rooms.find(key);
    // A leave repeated for a room already dropped finds no entry or a newer room under the key,
    // and the pointer test spares the newer one.
    if (it != registry.rooms.end() && it->second.get() == &room) registry.rooms.erase(it);
  }
  return remaining;
}

}  // namespace

// Takes no lock: the caller holds the room's, so that the audience does not change during the
// send.
void Room::deliver(const web::Socket* sender, const web::Frame& msg, web::FrameKind kind) const {
  audience_.send(msg, sender, kind);
}

void Room::broadcast(const web::Socket* sender, const web::Frame& msg) const {
  // Returns before the room's lock is taken. The flag beside the sender tells a frame without a
  // sender from one that has one.
  if (SharedRooms* s = sharedRooms()) return s->send(kind_, key_, sender, sender == nullptr, msg);
  std::shared_lock<RoomLock> hold(mu);
  deliver(sender, msg);
}

// The caller holds the room's lock exclusively. A connection already present keeps its first
// client and is not entered in the audience again, so clients and audience_ list the same
// connections.
void Room::add(wsClient client) {
  const web::Socket* conn = client.conn.get();
  auto [at, added] = clients.try_emplace(conn, std::move(client));
  if (added) audience_.add(at->second.conn);
}

void Room::remove(const web::Socket* conn) {
  if (clients.erase(conn) > 0) audience_.remove(conn);
}

// Moves a client from waiting to clients in one exclusive hold, so no reader sees it in both or in
// neither. False means it was not waiting: it has left already, or was admitted before.
bool Room::admit(const web::Socket* conn) {
  std::unique_lock<RoomLock> change(mu);
  auto it = waiting.find(conn);
  if (it == waiting.end()) return false;
  add(std::move(it->second));
  waiting.erase(it);
  return true;
}

// Delivers to this process's clients only and never passes the frame to the shared rooms, unlike
// broadcast.
void Room::fanOut(const web::Socket* except, const web::Frame& frame, web::FrameKind kind) {
  std::shared_lock<RoomLock> hold(mu);
  deliver(except, frame, kind);
}

void shareRooms(SharedRooms* s) {
  shared = s;
}

SharedRooms* sharedRooms() {
  // A relaxed load yields the pointer but orders no other memory, so the object must be ready
  // before threads that use rooms start.
  return shared.load(std::memory_order_relaxed);
}

size_t Room::size() const {
  std::shared_lock<RoomLock> hold(mu);
  return clients.size();
}

void chatRoom::broadcastAll(const web::Frame& msg) const {
  broadcast(nullptr, msg);
}

// Takes no lock itself, so it can be called where the room's lock is already held; onlineUsers is
// the form that locks. Clients waiting for admission are not listed.
std::string chatRoom::onlineUsersOf(const Clients& clients) {
  std::vector<std::string> users;
  std::set<std::string_view> seen;
  for (const auto& [conn, client] : clients) {
    if (seen.insert(client.userID).second) users.push_back(userObject(client));
  }
  return json::array(users);
}

std::string chatRoom::onlineUsers() const {
  std::shared_lock<RoomLock> hold(mu);
  return onlineUsersOf(clients);
}

std::string whiteboardRoom::userListOf(const Clients& clients) {
  std::vector<std::string> users;
  users.reserve(clients.size());
  for (const auto& [conn, client] : clients) users.push_back(userObject(client));
  return json::array(users);
}

std::string whiteboardRoom::userList() const {
  std::shared_lock<RoomLock> hold(mu);
  return userListOf(clients);
}

// The unnamed hold makes a caller show that it has a registry locked; which registry is not
// checked.
std::shared_ptr<chatRoom> getChatRoom(const RegistryHold&, const std::string& teamID) {
  return findOrMake(chatRooms, teamID);
}

std::shared_ptr<whiteboardRoom> getRoom(const RegistryHold&, const std::string& boardID) {
  return findOrMake(wsRooms, boardID);
}

std::shared_ptr<chatRoom> joinChatRoom(const std::string& teamID, wsClient client) {
  return joinIn(chatRooms, teamID, std::move(client), &getChatRoom);
}

size_t leaveChatRoom(const std::string& teamID, chatRoom& room, const web::Socket* conn) {
  return leaveFrom(chatRooms, teamID, room, conn);
}

std::shared_ptr<whiteboardRoom> joinRoom(const std::string& boardID, wsClient client) {
  return joinIn(wsRooms, boardID, std::move(client), &getRoom);
}

size_t leaveRoom(const std::string& boardID, whiteboardRoom& room, const web::Socket* conn) {
  return leaveFrom(wsRooms, boardID, room, conn);
}

WSToken parseWSToken(std::string_view tokenStr) {
  if (tokenStr.empty()) return {};
  auto claims = middleware::verifyToken(tokenStr, middleware::jwtSecret());
  if (!claims) return {};
  return {std::move(claims->UserID), std::move(claims->Email), true};
}

// Gives nothing unless the token verifies and both the path's id and the token's user id parse.
// Whether the user may enter that room is not decided here.
std::optional<SocketSignIn> signInSocket(const web::Ctx& upgrade) {
  SocketSignIn in;
  in.key = std::string(upgrade.param("id"));
  in.name = upgrade.queryValue("name").value_or("Anonymous");
  WSToken token = parseWSToken(upgrade.query("token"));
  if (!token.ok) return std::nullopt;
  auto id = models::ObjectId::parse(in.key);
  auto user = models::ObjectId::parse(token.userID);
  if (!id || !user) return std::nullopt;
  in.id = *id;
  in.user = *user;
  in.userID = std::move(token.userID);
  return in;
}

void refuseSocket(web::Socket& conn, std::string frame) {
  // The frame goes before the close, so that the client can learn the reason.
  conn.send(std::move(frame));
  conn.close();
}

namespace {

// Whether the client is the user's (every client when user is nullopt).
bool clientOf(const wsClient& c, const std::optional<ObjectId>& user) {
  // With a user given, a client whose id does not parse matches nobody, since an empty optional
  // never equals a filled one.
  return !user || ObjectId::parse(c.userID) == user;
}

// Applies fn(room) to each room of the registry whose key names the id, under the
// registry's lock.
template <class R, class F>
void forRoomsOf(Registry<R>& registry, const ObjectId& id, F&& fn) {
  RegistryHold hold(registry.mu);
  for (auto& [key, room] : registry.rooms) {
    // Compares parsed ids rather than texts, so every key that spells the id is found, and a key
    // that does not parse is passed over.
    if (ObjectId::parse(key) == id) fn(*room);
  }
}

// Closes with 1008 the connections of the user (of everyone when nullopt) in the
// rooms of the id.
template <class R>
void closeIn(Registry<R>& registry, const ObjectId& id, const std::optional<ObjectId>& user) {
  // Shared pointers keep the sockets alive after the locks are released; closing waits until then,
  // so no close runs under a registry or room lock.
  std::vector<std::shared_ptr<web::Socket>> ending;
  forRoomsOf(registry, id, [&](const R& room) {
    room.withEveryClient([&](const Clients& clients) {
      for (const auto& [conn, client] : clients) {
        if (clientOf(client, user)) ending.push_back(client.conn);
      }
    });
  });
  for (auto& conn : ending) conn->closeWithCode(kPolicyViolation);
}

// The users (the user only, when given) with a connection in the project's
// whiteboard rooms.
std::set<ObjectId> whiteboardUsers(const ObjectId& projectId, const std::optional<ObjectId>& user) {
  std::set<ObjectId> users;
  forRoomsOf(wsRooms, projectId, [&](const whiteboardRoom& room) {
    room.withEveryClient([&](const Clients& clients) {
      for (const auto& [conn, client] : clients) {
        auto id = ObjectId::parse(client.userID);
        if (id && clientOf(client, user)) users.insert(*id);
      }
    });
  });
  return users;
}

// The projects whose whiteboard rooms hold a connection of the user (of anyone
// when nullopt).
std::vector<ObjectId> whiteboardsWith(const std::optional<ObjectId>& user) {
  std::set<ObjectId> projects;
  RegistryHold hold(wsRooms.mu);
  for (auto& [key, room] : wsRooms.rooms) {
    auto id = ObjectId::parse(key);
    if (!id) continue;
    room->withEveryClient([&](const Clients& clients) {
      for (const auto& [conn, client] : clients) {
        if (clientOf(client, user)) {
          projects.insert(*id);
          // One match is enough for the project; the set also absorbs a project met twice.
          break;
        }
      }
    });
  }
  return {projects.begin(), projects.end()};
}

}  // namespace

namespace {
std::atomic<uint64_t> accessEndings{0};
}  // namespace

uint64_t accessEndingsSoFar() {
  return accessEndings.load();
}

// The caller reads the count before checking access and calls this after joining. If it read 7 and
// a sweep has made it 8, access is asked again; if it is still 7, the second check is saved.
void closeIfAccessEndedMeanwhile(uint64_t endings, web::Socket& conn,
                                 const std::function<bool()>& stillAllowed) {
  if (accessEndingsSoFar() != endings && !stillAllowed()) conn.closeWithCode(kPolicyViolation);
}

void endProjectSockets(const database::Deadline& dl, const ObjectId& projectId,
                       std::optional<ObjectId> user) {
  // Counted before the sweep looks at the rooms, so that a join it cannot see yet
  // finds the count changed once it is in (accessEndingsSoFar).
  accessEndings.fetch_add(1);
  // The change of access must be stored before this call, as roles are read afresh. Each user is
  // looked up once, however many connections he has, and one who still has a role, say through his
  // team, stays connected.
  for (const ObjectId& u : whiteboardUsers(projectId, user)) {
    if (!getProjectRole(dl, projectId, u).ok()) closeIn(wsRooms, projectId, u);
  }
}

void endTeamSockets(const database::Deadline& dl, const ObjectId& teamId,
                    std::optional<ObjectId> user) {
  accessEndings.fetch_add(1);
  // Chat connections close without a role lookup, whereas whiteboard users below are checked
  // project by project, since a project row of their own may still let them in.
  closeIn(chatRooms, teamId, user);
  // Only the team's projects whose whiteboards are open are looked at.
  const std::vector<ObjectId> open = whiteboardsWith(user);
  if (open.empty()) return;
  database::Array ids;
  for (const ObjectId& id : open) ids.push(id);
  const auto projects = database::Records<models::Project>().find(
      dl, database::where(&models::Project::ID, database::Document().add("$in", ids))
              .add(&models::Project::TeamID, teamId));
  for (const models::Project& p : projects.value) endProjectSockets(dl, p.ID, user);
}

void socketRoutes(Groups& g) {
  g.ws.socket("/whiteboard/:id", WhiteboardWS);
  g.ws.socket("/team/:id/chat", TeamChatWS);
  g.ws.socket("/events", EventsWS);
}

}  // namespace handlers
