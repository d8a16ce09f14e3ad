// Live rooms: the open sockets of one team's chat or one project's whiteboard, held
// in memory and never stored.
//
// A room maps each connection to its wsClient (user id and display name); a user
// with two tabs has two entries. The registries chatRooms and wsRooms map the path
// id, exactly as written, to the room; a room comes into being with its first
// client and leaves its registry with its last one, so a later client gets a fresh
// room.
//
// Locks, always taken in this order: the registry's lock, the room's lock, the
// client's send path (its connection's queue). join and leave hold the registry's
// lock from the lookup of the room to the end of the change and the room's lock
// exclusively for the change itself, so a client never sits in a room its registry
// no longer holds. Sends hold the room's lock for reading only: a send hands the
// frame to each network thread that serves some of the room's connections and
// returns (web/audience.h); each connection writes it or queues it in its bounded
// queue (web/socket.h), so a slow reader never stalls its room, and a reader that
// lets its queue overflow is dropped. The room lock lets a waiting writer in before
// new readers, so a join or leave is not starved by a busy room.
//
// Every frame for a room's clients leaves through Room::deliver, the one way out
// of a room to this process's clients.
//
// Every frame the server builds is one JSON object with its keys in ascending byte
// order (json::object); a stored record inside one keeps its field order.
//
// Rooms shared with other processes (shareRooms, REDIS_URL) stand in front of
// deliver: a joining client waits in the room's `waiting` until the shared rooms
// admit it, sends go through them, and so do the presence frames (handlers/
// shared_rooms.h); each frame that comes back from the broker leaves through
// fanOut, which is deliver under the room's lock. The registries, the locks and
// the delivery to this process's clients stay as above.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "database/database.h"
#include "handlers/groups.h"
#include "handlers/shared_rooms.h"
#include "models/types.h"
#include "web/audience.h"
#include "web/socket.h"

namespace web {
class Ctx;
}

namespace handlers {

// A reader/writer lock that prefers writers (std::shared_mutex on glibc prefers
// readers). Not recursive: a holder must not take it again.
class RoomLock {
 public:
  RoomLock();
  ~RoomLock();
  RoomLock(const RoomLock&) = delete;
  RoomLock& operator=(const RoomLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

// One open socket connection in a room.
struct wsClient {
  std::shared_ptr<web::Socket> conn;  // also the client's key in its room
  std::string userID;                 // the token's user_id claim
  std::string name;                   // the "name" query parameter, "Anonymous" when absent
};

using Clients = std::map<const web::Socket*, wsClient>;

// What chat and whiteboard rooms share.
class Room : public LocalRoom {
 public:
  Room(RoomKind kind, std::string key) : kind_(kind), key_(std::move(key)) {}

  // Sends msg to every client whose connection is not sender (to all when sender
  // is null), under the room's lock held for reading; in shared rooms, to every
  // such client of every process.
  void broadcast(const web::Socket* sender, const web::Frame& msg) const;

  // Runs fn with the clients under the room's lock held for reading, for frames that
  // are built from the clients and sent to them (deliver) in one hold. fn must not
  // take the room's lock again.
  template <class F>
  void withClients(F&& fn) const {
    std::shared_lock<RoomLock> hold(mu);
    fn(clients);
  }
  // The same with the clients, then with those waiting.
  template <class F>
  void withEveryClient(F&& fn) const {
    std::shared_lock<RoomLock> hold(mu);
    fn(clients);
    fn(waiting);
  }

  // What the shared rooms do with this process's room: admit takes the client from
  // `waiting` into `clients`; fanOut sends to the clients, here only.
  bool admit(const web::Socket* conn) override;
  void fanOut(const web::Socket* except, const web::Frame& frame,
              web::FrameKind kind = web::FrameKind::kEvent) override;

  // Sends msg (of kind) to every client whose connection is not sender (to all when
  // sender is null); the caller holds the room's lock (withClients, broadcast).
  void deliver(const web::Socket* sender, const web::Frame& msg,
               web::FrameKind kind = web::FrameKind::kEvent) const;

  // Adds and removes a client; the caller holds the room's lock exclusively.
  void add(wsClient client);
  void remove(const web::Socket* conn);

  // The number of clients (for tests and the leave decision).
  size_t size() const;

  // The clients, guarded by mu (exclusive to add or remove, shared to read and send).
  Clients clients;
  // The clients that joined a shared room and are not admitted yet, guarded by mu.
  Clients waiting;
  mutable RoomLock mu;

 private:
  const RoomKind kind_;
  const std::string key_;  // the registry's key
  // The clients' connections as one destination, guarded by mu like clients.
  web::Audience audience_;
};

class chatRoom : public Room {
 public:
  static constexpr RoomKind kKind = RoomKind::kChat;
  using Room::Room;
  // Sends msg to every client, the sender included.
  void broadcastAll(const web::Frame& msg) const;
  // A JSON array of {"name","user_id"}, one per distinct user id; of a user's
  // several connections the first met gives the name.
  std::string onlineUsers() const;
  static std::string onlineUsersOf(const Clients& clients);
};

class whiteboardRoom : public Room {
 public:
  static constexpr RoomKind kKind = RoomKind::kWhiteboard;
  using Room::Room;
  // A JSON array of {"name","user_id"}, one per connection.
  std::string userList() const;
  static std::string userListOf(const Clients& clients);
};

// A registry of rooms by key, with its lock.
template <class R>
struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<R>> rooms;

  // The number of rooms (for tests).
  size_t size() {
    std::lock_guard<std::mutex> hold(mu);
    return rooms.size();
  }
};

using RegistryHold = std::lock_guard<std::mutex>;

// Team chats by the team id of the path; whiteboards by the project id of the path.
extern Registry<chatRoom> chatRooms;
extern Registry<whiteboardRoom> wsRooms;

// The room under the key, made and registered when there is none. The caller holds
// the registry's lock (hold proves it).
std::shared_ptr<chatRoom> getChatRoom(const RegistryHold& hold, const std::string& teamID);
std::shared_ptr<whiteboardRoom> getRoom(const RegistryHold& hold, const std::string& boardID);

// Join: adds the client to the room of the key (getChatRoom or getRoom, under the
// registry's lock) and gives the room.
std::shared_ptr<chatRoom> joinChatRoom(const std::string& teamID, wsClient client);
std::shared_ptr<whiteboardRoom> joinRoom(const std::string& boardID, wsClient client);

// Leave: removes the connection from the room and, when none remain, the room from
// its registry. Gives the number of clients that remain.
size_t leaveChatRoom(const std::string& teamID, chatRoom& room, const web::Socket* conn);
size_t leaveRoom(const std::string& boardID, whiteboardRoom& room, const web::Socket* conn);

// The rooms shared with the other processes, set once at start-up when there are
// any (nullptr: the rooms are this process's own).
void shareRooms(SharedRooms* shared);
SharedRooms* sharedRooms();

// The claims of an access token, verified exactly as the request guard verifies a
// bearer token (middleware::verifyToken with the access-token secret). On any
// failure both texts are empty and ok is false.
struct WSToken {
  std::string userID;
  std::string email;
  bool ok = false;
};
WSToken parseWSToken(std::string_view tokenStr);

// The first steps of a socket sign-in: the path id, the token (verified, its user
// id an ObjectId) and the display name. nullopt when the connection is refused;
// the access rule of the room is the handler's own last step.
struct SocketSignIn {
  std::string key;      // the path id as written: the room's key
  models::ObjectId id;  // the same, parsed
  std::string userID;   // the token's user id text
  models::ObjectId user;
  std::string name;
};
std::optional<SocketSignIn> signInSocket(const web::Ctx& upgrade);

// Sends the refusal frame and ends the connection without a close handshake.
void refuseSocket(web::Socket& conn, std::string frame);

// --- access that ends ----------------------------------------------------------------
// A membership that ends takes its sockets along: the connections it let in are
// closed with 1008 (policy violation), and each then leaves its room as usual. Called
// once the store has made the change. A room's key is matched by the id it names,
// in any letter case. A lookup that fails counts as no access.

inline constexpr int kPolicyViolation = 1008;

// The connections of the user (of everyone when user is nullopt) in the team's chat
// rooms, and in the whiteboard rooms of the team's projects when the user has no
// role in the project any more.
void endTeamSockets(const database::Deadline& dl, const models::ObjectId& teamId,
                    std::optional<models::ObjectId> user);
// The connections in the project's whiteboard rooms of the user (of every user when
// nullopt) who has no role in the project any more.
void endProjectSockets(const database::Deadline& dl, const models::ObjectId& projectId,
                       std::optional<models::ObjectId> user);

// How many endings of access this process has swept so far. A socket whose access
// was checked before a change that ends it, and that joins its room only after that
// change's sweep, is missed by the sweep: a socket handler reads this count before
// its access check and again once it has joined, and checks the access once more when
// the two differ.
uint64_t accessEndingsSoFar();
// The second look of a socket handler once it has joined its room: when endings
// (the count read before its access check) has moved meanwhile and stillAllowed()
// now says no, conn is closed with 1008 as the sweep would have closed it.
void closeIfAccessEndedMeanwhile(uint64_t endings, web::Socket& conn,
                                 const std::function<bool()>& stillAllowed);

// The socket routes, in this order: /ws/whiteboard/:id (handlers/whiteboard.h),
// /ws/team/:id/chat (handlers/chat.h) and /ws/events (handlers/live_socket.h).
void socketRoutes(Groups& g);

}  // namespace handlers
