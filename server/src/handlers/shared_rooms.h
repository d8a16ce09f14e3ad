// Live rooms shared by several server processes through the broker (REDIS_URL).
//
// Each room has a channel; every process with clients in the room subscribes to
// it. A frame a room sends is published there (F) and delivered by each process to
// its own clients in the room, the sender left out where the room leaves it out;
// frames of one sender arrive everywhere in the order sent, since they travel on
// one connection to the broker and the broker delivers each channel in one order.
// A frame over web::kSocketMessageLimit is never published (nor sent at all).
//
// Who is in a room lives in the broker as well: per room and process a hash of its
// clients (user id, name, and the room's join number that orders the lists), kept
// by scripts that change it and publish the change (J, L) in one step. Every
// process applies the changes in the channel's order to its view of the room and
// makes from it the frames one process would make: the chat's "presence" to all,
// the whiteboard's "join" to all and "users" to the newcomer, "leave" to the rest.
// A client becomes a receiver of the room's frames when its own join comes back on
// the channel, so that it gets exactly what a client of a single process would
// get after joining. A process that begins to follow a room (its first client, or
// again after the broker was away) sends one sync: it states all its clients of
// the room and gets the room's members back, at the exact point of the channel
// that its marker (S) shows. A message with more than kBatchFrames changes (a
// process coming back with many clients, or one gone) gives the whiteboard's
// clients one "users" list instead of a "join" or "leave" per change.
//
// No ghosts: each process holds a lease in the broker (Timing::lease), renewed at
// each beat of the link. Every process removes, every Timing::reap, the members of
// processes whose lease has ended, publishing their leaves; so the clients of a
// process that died, or lost the broker, leave every list within lease + reap. A
// process that finds its own lease gone syncs its rooms again; at an orderly stop
// it removes its members at once.
//
// Broker faults: while the link is down every room delivers within this process
// alone, its lists shrink to this process's clients (said to them as a leave of
// each other client, or one list), and frames published but not yet come back are
// delivered here. When the link is up again, the rooms sync again. Frames sent
// while it was down are not replayed to the other processes.
//
// Threads: everything runs on the link's loop; joined, left and send hand their
// work to it and return at once, carried out in the order they were called.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "broker/address.h"
#include "broker/broker.h"
#include "web/socket.h"

namespace handlers {

enum class RoomKind : uint8_t { kChat, kWhiteboard };

// A room of this process as the shared rooms reach it.
class LocalRoom {
 public:
  virtual ~LocalRoom() = default;
  // Makes a client that joined a receiver of the room's frames; false when it has
  // left meanwhile.
  virtual bool admit(const web::Socket* conn) = 0;
  // Sends the frame (of kind) to the room's receivers but `except` (to all when
  // null).
  virtual void fanOut(const web::Socket* except, const web::Frame& frame,
                      web::FrameKind kind = web::FrameKind::kEvent) = 0;
};

inline constexpr size_t kBatchFrames = 8;

// A user of a channel of its own on the link (the live events, handlers/
// shared_events.h); its calls come on the link's loop.
class ChannelUser {
 public:
  virtual ~ChannelUser() = default;
  // The channel is followed: what is published on it from now on arrives.
  virtual void following() = 0;
  virtual void message(std::string_view payload) = 0;
  // The link is down: nothing arrives until following() again.
  virtual void lost() = 0;
};

struct SharedRoomsTiming {
  broker::Timing link;
  std::chrono::milliseconds lease{8000};
  std::chrono::milliseconds reap{2000};
};

class SharedRooms final : public broker::Listener {
 public:
  using Timing = SharedRoomsTiming;

  // `process` names this process among those that share the broker.
  SharedRooms(broker::Address address, std::string process, Timing timing = {});
  ~SharedRooms() override;

  void start();
  // Removes this process's members from the broker, sends what is queued, ends.
  void stop();

  const std::string& process() const { return process_; }

  // A client joined the room of the key (the caller holds the room registry's
  // lock, so that joins and leaves reach here in the registry's order).
  void joined(RoomKind kind, const std::string& key, std::shared_ptr<LocalRoom> room,
              std::shared_ptr<web::Socket> conn, std::string userID, std::string name);
  void left(RoomKind kind, const std::string& key, const web::Socket* conn);
  // A frame of the room: to all its clients (toAll) or to all but the sender.
  void send(RoomKind kind, const std::string& key, const web::Socket* sender, bool toAll,
            web::Frame frame);

  // Follows `channel` (a name under the rooms' prefix) for `user` whenever the link
  // is up; before start(), one user per channel.
  void carry(const std::string& channel, ChannelUser* user);
  // Runs fn on the link's loop, after what was handed to it before.
  void post(std::function<void()> fn);
  // On the loop: publishes on a carried channel; false while it is not followed.
  bool publish(const std::string& channel, std::string_view payload);

 private:
  struct State;
  void up() override;
  void down() override;
  void subscribed(std::string_view channel) override;
  void message(std::string_view channel, std::string_view payload) override;
  void beat() override;

  const std::string process_;
  std::unique_ptr<broker::Broker> broker_;
  // On the link's loop; destroyed before it.
  std::unique_ptr<State> state_;
};

}  // namespace handlers
