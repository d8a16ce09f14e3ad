#include "handlers/live.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "database/records.h"
#include "handlers/kit.h"
#include "handlers/roles.h"
#include "handlers/rooms.h"
#include "json/writer.h"
#include "log/log.h"
#include "models/codec.h"
#include "models/records.h"

namespace handlers::live {

using models::ObjectId;

namespace {
struct Channel;
}

class Listener {
 public:
  Listener(std::shared_ptr<web::Socket> c, const ObjectId& u) : conn(std::move(c)), user(u) {}

  const std::shared_ptr<web::Socket> conn;
  const ObjectId user;

  // The projects the socket has a subscription of, admitted or not yet, each with
  // the channel that holds it: changed only with the lock of that channel held,
  // together with the channel. A project's channel can be replaced (the project
  // deleted, then subscribed to again), so a removal names the channel it is of.
  void add(const ObjectId& project, const Channel* ch) {
    std::lock_guard hold(mu_);
    projects_[project] = ch;
  }
  void drop(const ObjectId& project, const Channel* ch) {
    std::lock_guard hold(mu_);
    auto it = projects_.find(project);
    if (it != projects_.end() && it->second == ch) projects_.erase(it);
  }
  std::set<ObjectId> subscribed() {
    std::lock_guard hold(mu_);
    std::set<ObjectId> out;
    for (const auto& [project, ch] : projects_) out.insert(project);
    return out;
  }

 private:
  std::mutex mu_;  // the last lock of all
  std::map<ObjectId, const Channel*> projects_;
};

namespace {

struct Subscription {
  std::shared_ptr<Listener> listener;
  bool admitted = false;  // events go only to admitted subscriptions
};

// The subscriptions of one project and the number of its last event.
struct Channel {
  std::mutex mu;
  int64_t seq = 0;
  std::unordered_map<const Listener*, Subscription> subs;
};

struct Hub {
  std::mutex listenersMu;
  std::unordered_map<ObjectId, std::vector<std::shared_ptr<Listener>>> listeners;  // by user

  std::mutex channelsMu;
  std::unordered_map<ObjectId, std::shared_ptr<Channel>> channels;  // by project

  std::mutex busMu;
  std::shared_ptr<Bus> bus;
};

// Never destroyed: sockets whose end the process's exit did not wait for may still
// be listed, and their connections must not outlive the event loops' own end.
Hub& hub = *new Hub;

std::string subscribedFrame(const ObjectId& project, int64_t seq) {
  return json::object({{"project_id", json::str(project.hex())},
                       {"seq", json::integer(seq)},
                       {"type", json::str("subscribed")}});
}

std::string unsubscribedFrame(const ObjectId& project, std::string_view reason) {
  return json::object({{"project_id", json::str(project.hex())},
                       {"reason", json::str(reason)},
                       {"type", json::str("unsubscribed")}});
}

std::string boardFrame(const Event& e, int64_t seq) {
  json::Writer w;
  w.beginObject();
  w.key("actor_id").string(e.actor.hex());
  w.key("data").raw(e.data);
  w.key("project_id").string(e.project.hex());
  w.key("seq").integer(seq);
  w.key("type").string(typeName(e.kind));
  w.endObject();
  return w.take();
}

std::shared_ptr<Channel> channelOf(const ObjectId& project) {
  std::lock_guard hold(hub.channelsMu);
  auto it = hub.channels.find(project);
  return it == hub.channels.end() ? nullptr : it->second;
}

// Takes the project's channel out of the registry when it is this one and holds no
// subscription any more, so that an idle project costs nothing.
void dropIfEmpty(const ObjectId& project, const std::shared_ptr<Channel>& ch) {
  std::lock_guard hold(hub.channelsMu);
  auto it = hub.channels.find(project);
  if (it == hub.channels.end() || it->second != ch) return;
  std::lock_guard change(ch->mu);
  if (ch->subs.empty()) hub.channels.erase(it);
}

// Removes the subscription of the listener; the caller holds the channel's lock.
// Whether it was admitted (and so has been receiving events).
bool endSubscription(Channel& ch, const ObjectId& project,
                     std::unordered_map<const Listener*, Subscription>::iterator it) {
  const bool admitted = it->second.admitted;
  it->second.listener->drop(project, &ch);
  ch.subs.erase(it);
  return admitted;
}

void deliverBoard(const Event& e) {
  const std::shared_ptr<Channel> ch = channelOf(e.project);
  if (!ch) return;
  std::lock_guard hold(ch->mu);
  const web::Frame frame = web::makeFrame(boardFrame(e, ++ch->seq));
  for (const auto& [key, sub] : ch->subs) {
    if (sub.admitted) sub.listener->conn->send(frame);
  }
}

void deliverNotification(const Event& e) {
  const web::Frame frame =
      web::makeFrame(json::object({{"data", e.data}, {"type", json::str(typeName(e.kind))}}));
  std::lock_guard hold(hub.listenersMu);
  auto it = hub.listeners.find(e.user);
  if (it == hub.listeners.end()) return;
  for (const auto& l : it->second) l->conn->send(frame);
}

void deliverProjectDeleted(const Event& e) {
  endProjectSockets(storeDeadline(kRequestSeconds), e.project, std::nullopt);
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard hold(hub.channelsMu);
    auto it = hub.channels.find(e.project);
    if (it == hub.channels.end()) return;
    ch = std::move(it->second);
    hub.channels.erase(it);
  }
  std::lock_guard hold(ch->mu);
  const web::Frame frame = web::makeFrame(unsubscribedFrame(e.project, kProjectDeleted));
  while (!ch->subs.empty()) {
    const std::shared_ptr<Listener> l = ch->subs.begin()->second.listener;
    if (endSubscription(*ch, e.project, ch->subs.begin())) l->conn->send(frame);
  }
}

// Looks again at the access of the project's subscribers (the user's only, when not
// zero) and ends the subscriptions of those who have none now: a lookup that fails
// counts as none.
void recheck(const database::Deadline& dl, const ObjectId& project, const ObjectId& user) {
  const std::shared_ptr<Channel> ch = channelOf(project);
  if (!ch) return;
  std::vector<ObjectId> users;
  {
    std::lock_guard hold(ch->mu);
    for (const auto& [key, sub] : ch->subs) {
      if (user.isZero() || sub.listener->user == user) users.push_back(sub.listener->user);
    }
  }
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  const web::Frame frame = web::makeFrame(unsubscribedFrame(project, kAccessRevoked));
  for (const ObjectId& u : users) {
    if (getProjectRole(dl, project, u).ok()) continue;
    std::lock_guard hold(ch->mu);
    for (auto it = ch->subs.begin(); it != ch->subs.end();) {
      auto next = std::next(it);
      const std::shared_ptr<Listener> l = it->second.listener;
      if (l->user == u && endSubscription(*ch, project, it)) l->conn->send(frame);
      it = next;
    }
  }
  dropIfEmpty(project, ch);
}

// The projects the user's sockets subscribe to.
std::set<ObjectId> projectsOf(const ObjectId& user) {
  std::vector<std::shared_ptr<Listener>> mine;
  {
    std::lock_guard hold(hub.listenersMu);
    auto it = hub.listeners.find(user);
    if (it != hub.listeners.end()) mine = it->second;
  }
  std::set<ObjectId> out;
  for (const auto& l : mine) out.merge(l->subscribed());
  return out;
}

// The projects with subscriptions here that belong to the team; every project with
// subscriptions when the team's projects cannot be read.
std::vector<ObjectId> subscribedProjectsOfTeam(const database::Deadline& dl, const ObjectId& team) {
  std::vector<ObjectId> live;
  {
    std::lock_guard hold(hub.channelsMu);
    for (const auto& [project, ch] : hub.channels) live.push_back(project);
  }
  if (live.empty()) return live;
  std::sort(live.begin(), live.end());
  const auto found = database::Records<models::Project>().find(
      dl, database::where(&models::Project::TeamID, team));
  if (!found.ok()) return live;
  std::vector<ObjectId> out;
  for (const models::Project& p : found.value) {
    if (std::binary_search(live.begin(), live.end(), p.ID)) out.push_back(p.ID);
  }
  return out;
}

std::optional<ObjectId> userOf(const Event& e) {
  if (e.user.isZero()) return std::nullopt;
  return e.user;
}

void deliverAccessChanged(const Event& e) {
  const database::Deadline dl = storeDeadline(kRequestSeconds);
  if (e.access == Access::kMembershipEnded) {
    if (e.project.isZero()) {
      endTeamSockets(dl, e.team, userOf(e));
    } else {
      endProjectSockets(dl, e.project, userOf(e));
    }
  }
  if (!e.project.isZero()) return recheck(dl, e.project, e.user);
  if (!e.user.isZero()) {
    // Only the projects of the user's subscriptions: a project of another team
    // looked at again changes nothing.
    for (const ObjectId& project : projectsOf(e.user)) recheck(dl, project, e.user);
    return;
  }
  std::vector<ObjectId> projects = subscribedProjectsOfTeam(dl, e.team);
  for (const ObjectId& project : projects) recheck(dl, project, e.user);
}

// The threads that fan board events and notifications out, so that a request pays
// for queueing its events, not for sending them to every subscriber. The events of
// one project (of one user's inbox) all go through one lane, in the order they
// came, so each subscriber gets them in that order. Started with the first event;
// they run for the life of the process.
class Lanes {
 public:
  Lanes() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    lanes_.resize(std::clamp(cores / 4, 1u, 4u));
    for (auto& lane : lanes_) {
      lane = std::make_unique<Lane>();
      std::thread([l = lane.get()] { l->run(); }).detach();
    }
  }

  void push(const Event& e) {
    const ObjectId& key = e.kind == Kind::kNotificationCreated ? e.user : e.project;
    Lane& lane = *lanes_[std::hash<ObjectId>{}(key) % lanes_.size()];
    {
      std::lock_guard hold(lane.mu);
      lane.queue.push_back(e);
    }
    lane.ready.notify_one();
  }

 private:
  struct Lane {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<Event> queue;

    void run() {
      pthread_setname_np(pthread_self(), "vokt-live");
      std::deque<Event> taken;
      for (;;) {
        {
          std::unique_lock hold(mu);
          ready.wait(hold, [&] { return !queue.empty(); });
          taken.swap(queue);
        }
        for (const Event& e : taken) {
          try {
            if (e.kind == Kind::kNotificationCreated) {
              deliverNotification(e);
            } else {
              deliverBoard(e);
            }
          } catch (const std::exception& ex) {
            logging::printf("live event not delivered: {}", ex.what());
          }
        }
        taken.clear();
      }
    }
  };

  std::vector<std::unique_ptr<Lane>> lanes_;
};

Lanes& lanes() {
  // Never destroyed, like the hub: its threads run until the process ends.
  static Lanes& l = *new Lanes;
  return l;
}

}  // namespace

std::string_view typeName(Kind kind) {
  switch (kind) {
    case Kind::kColumnCreated: return "column.created";
    case Kind::kColumnUpdated: return "column.updated";
    case Kind::kColumnReordered: return "column.reordered";
    case Kind::kColumnDeleted: return "column.deleted";
    case Kind::kCardCreated: return "card.created";
    case Kind::kCardUpdated: return "card.updated";
    case Kind::kCardMoved: return "card.moved";
    case Kind::kCardDeleted: return "card.deleted";
    case Kind::kNotificationCreated: return "notification.created";
    case Kind::kAccessChanged: return "access.changed";
    case Kind::kProjectDeleted: return "project.deleted";
  }
  return "";
}

Event notificationEvent(const models::Notification& n) {
  Event e = event(Kind::kNotificationCreated);
  e.user = n.UserID;
  // As the store gives it back: its time to the millisecond, in UTC.
  models::Notification stored = n;
  stored.CreatedAt = models::Time::fromMillis(n.CreatedAt.millis());
  e.data = models::toJson(stored);
  return e;
}

void setBus(std::shared_ptr<Bus> bus) {
  std::lock_guard hold(hub.busMu);
  hub.bus = std::move(bus);
}

void publish(const Event& event) {
  std::shared_ptr<Bus> bus;
  {
    std::lock_guard hold(hub.busMu);
    bus = hub.bus;
  }
  if (bus) return bus->publish(event);
  deliver(event);
}

void deliver(const Event& event) {
  switch (event.kind) {
    case Kind::kAccessChanged: return deliverAccessChanged(event);
    case Kind::kProjectDeleted: return deliverProjectDeleted(event);
    default: return lanes().push(event);
  }
}

std::timed_mutex& boardHold(const ObjectId& project) {
  static std::array<std::timed_mutex, 256> holds;
  return holds[std::hash<ObjectId>{}(project) % holds.size()];
}

std::shared_ptr<Listener> listen(std::shared_ptr<web::Socket> conn, const ObjectId& user) {
  auto l = std::make_shared<Listener>(std::move(conn), user);
  std::lock_guard hold(hub.listenersMu);
  hub.listeners[user].push_back(l);
  return l;
}

void stopListening(const std::shared_ptr<Listener>& l) {
  {
    std::lock_guard hold(hub.listenersMu);
    auto it = hub.listeners.find(l->user);
    if (it != hub.listeners.end()) {
      std::erase(it->second, l);
      if (it->second.empty()) hub.listeners.erase(it);
    }
  }
  for (const ObjectId& project : l->subscribed()) {
    const std::shared_ptr<Channel> ch = channelOf(project);
    if (!ch) continue;
    {
      std::lock_guard hold(ch->mu);
      auto it = ch->subs.find(l.get());
      if (it != ch->subs.end()) endSubscription(*ch, project, it);
    }
    dropIfEmpty(project, ch);
  }
}

void subscribe(const std::shared_ptr<Listener>& l, const ObjectId& project) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard hold(hub.channelsMu);
    auto& slot = hub.channels[project];
    if (!slot) slot = std::make_shared<Channel>();
    ch = slot;
    std::lock_guard change(ch->mu);
    auto [it, fresh] = ch->subs.try_emplace(l.get(), Subscription{l});
    if (!fresh && it->second.admitted) return l->conn->send(subscribedFrame(project, ch->seq));
    l->add(project, ch.get());
  }

  // Registered first, admitted after: see the header.
  const auto role = getProjectRole(storeDeadline(kRequestSeconds), project, l->user);
  {
    std::lock_guard hold(ch->mu);
    auto it = ch->subs.find(l.get());
    if (it != ch->subs.end()) {
      if (role.ok()) {
        it->second.admitted = true;
        // Under the channel's lock: every event after this seq follows this frame.
        return l->conn->send(subscribedFrame(project, ch->seq));
      }
      endSubscription(*ch, project, it);
    }
  }
  dropIfEmpty(project, ch);
  l->conn->send(
      errorFrame(role.status.isStoreFailure() ? kAccessUnknown : "Access denied", &project));
}

void unsubscribe(const std::shared_ptr<Listener>& l, const ObjectId& project) {
  if (const std::shared_ptr<Channel> ch = channelOf(project)) {
    {
      std::lock_guard hold(ch->mu);
      auto it = ch->subs.find(l.get());
      if (it != ch->subs.end()) endSubscription(*ch, project, it);
    }
    dropIfEmpty(project, ch);
  }
  l->conn->send(unsubscribedFrame(project, kRequested));
}

std::string errorFrame(std::string_view message, const ObjectId* project) {
  std::vector<json::Member> members{{"message", json::str(message)}, {"type", json::str("error")}};
  if (project != nullptr) members.push_back({"project_id", json::str(project->hex())});
  return json::object(std::move(members));
}

size_t channelCount() {
  std::lock_guard hold(hub.channelsMu);
  return hub.channels.size();
}

size_t listeningUsers() {
  std::lock_guard hold(hub.listenersMu);
  return hub.listeners.size();
}

}  // namespace handlers::live
