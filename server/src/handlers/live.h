// Live changes: what other people must see as it happens (the columns and cards of a
// board, a user's new notifications, the end of someone's access to a project), on
// its way from the handlers to the event sockets (/ws/events, handlers/live_socket.h).
//
// Handlers never come here themselves: they state a change on their Request (kit.h),
// which publishes it once the request has succeeded. publish() hands the Event to
// the bus, and the bus brings every event to deliver() of each process, which sends
// it to that process's sockets. The bus of a single process is its own deliver();
// a broker that links several processes is put in between with setBus(), and then
// calls deliver() in every process with each event it carries.
//
// deliver() sends
//   - a board event to every admitted subscription of its project, as the frame
//     {"actor_id","data","project_id","seq","type"}: seq is one more than the
//     project's previous event here, and every subscriber gets the project's events
//     in the same order, the order in which they were delivered;
//   - a notification to every event socket of its user, as {"data","type"};
//   - for an access change, a new look at the access of the subscribers it concerns
//     (through the store, within its own deadline), ending with
//     {"project_id","reason","type":"unsubscribed"} each subscription whose user can
//     no longer read the board; a deleted project ends all of its subscriptions. An
//     ended membership, and a deleted project, also close the chat and whiteboard
//     sockets it let in (endTeamSockets, endProjectSockets).
// Board events and notifications are queued for a few delivery threads ("lanes",
// one per project or inbox, in order), so that the request that made them does not
// wait for the fan-out; access changes are carried out before deliver() returns,
// so that a removal is answered only once its subscriptions have ended. Sends only
// queue the frame (web/socket.h): a subscriber that does not read is dropped by its
// connection, never waited for.
//
// A subscription is admitted exactly where GetBoard admits its caller (any role in
// the project). It is registered before its access is looked at and receives
// events only once admitted, so an access change that races the look cannot leave
// it open: either the change's own look sees it, or its look comes after the
// change.
//
// Locks, in this order: the listeners' lock (users to their sockets), the channels'
// lock (projects to their subscriptions), one channel's lock. None is held across a
// store call. The board holds (boardHold) are taken by requests before their writes
// and never while any of these is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "models/records.h"
#include "models/types.h"
#include "web/socket.h"

namespace handlers::live {

enum class Kind : uint8_t {
  // Board events; data is the record as the route answered it, {"id"} for deletions.
  kColumnCreated,
  kColumnUpdated,
  kColumnReordered,
  kColumnDeleted,
  kCardCreated,
  kCardUpdated,
  kCardMoved,
  kCardDeleted,
  // A notification stored for user; data is the notification as the inbox lists it.
  kNotificationCreated,
  // The access of user (everyone's when zero) to project, or to the projects of
  // team when project is zero, may have ended (access says how).
  kAccessChanged,
  // The project is gone, and with it every subscription to it and every socket of
  // its whiteboard.
  kProjectDeleted,
};

// How an access changed.
enum class Access : uint8_t {
  // A role was changed: the subscriptions are looked at again.
  kRoleChanged,
  // A membership was removed (the team deleted, for everyone): its live sockets
  // end as well, the rooms' with 1008 (handlers/rooms.h), the subscriptions that
  // have no access left with "unsubscribed".
  kMembershipEnded,
};

// The frame type of a board event or notification: "card.moved", ...
std::string_view typeName(Kind kind);

// One change, as the bus carries it: plain values only, so that a broker can carry
// it between processes.
struct Event {
  Kind kind = Kind::kCardUpdated;
  models::ObjectId project;
  models::ObjectId team;
  models::ObjectId user;
  models::ObjectId actor;  // who made a board change
  std::string data;        // encoded JSON
  Access access = Access::kRoleChanged;
};

inline Event event(Kind kind) {
  Event e;
  e.kind = kind;
  return e;
}
// The event of a stored notification: its data is the notification as the inbox
// lists it.
Event notificationEvent(const models::Notification& n);

// The reasons of an "unsubscribed" frame.
inline constexpr std::string_view kRequested = "requested";           // the client asked
inline constexpr std::string_view kAccessRevoked = "access_revoked";  // no role any more
inline constexpr std::string_view kProjectDeleted = "project_deleted";

class Bus {
 public:
  virtual ~Bus() = default;
  // Brings the event to deliver() of every process, this one included. May return
  // before; called from the threads of requests and of the reminder.
  virtual void publish(const Event& event) = 0;
};

// Replaces the bus; nullptr restores this process's own.
void setBus(std::shared_ptr<Bus> bus);
void publish(const Event& event);
// Sends the event to this process's sockets. An access change reads the store and
// takes as long as that does: a broker calls it off its network thread.
void deliver(const Event& event);

// The lock that makes a project's board writes one at a time in this process, so
// that their events reach everyone in the order the store made the writes, and the
// last event about a record shows it as stored. Many projects share one.
std::timed_mutex& boardHold(const models::ObjectId& project);

// --- event sockets ----------------------------------------------------------------

// One event socket of a user: it gets the user's notifications from listen() to
// stopListening(), and the events of the projects it subscribes to.
class Listener;

std::shared_ptr<Listener> listen(std::shared_ptr<web::Socket> conn, const models::ObjectId& user);
void stopListening(const std::shared_ptr<Listener>& listener);

// Subscribes the socket to the project's events when its user may read the board,
// then answers it {"project_id","seq","type":"subscribed"} (seq: the project's last
// event before the subscription's first) or {"message","project_id","type":"error"}:
// "Access denied", or kAccessUnknown when the store could not be asked. Subscribing
// again answers the same without a second subscription.
void subscribe(const std::shared_ptr<Listener>& listener, const models::ObjectId& project);
// Ends the subscription, if any, and answers "unsubscribed" with kRequested.
void unsubscribe(const std::shared_ptr<Listener>& listener, const models::ObjectId& project);

// {"message","project_id","type":"error"}, without project_id when none is given.
std::string errorFrame(std::string_view message, const models::ObjectId* project = nullptr);

// For tests: the number of projects with subscriptions, and of users listening.
size_t channelCount();
size_t listeningUsers();

}  // namespace handlers::live
