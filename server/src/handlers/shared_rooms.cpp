// clang-format off
#include <utility>  // before Asio: its awaitable.hpp needs it with gcc 12
// clang-format on

#include "handlers/shared_rooms.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include "broker/wire.h"
#include "handlers/presence.h"
#include "log/log.h"

namespace handlers {

namespace asio = boost::asio;
using broker::Record;

namespace {

// Every key and channel of the shared rooms begins so.
constexpr std::string_view kPrefix = "vokt:";

// --- the broker's scripts ------------------------------------------------------------
//
// Keys, for a room R ("chat:<team id>", "whiteboard:<project id>") and a process P:
//   m:R:P     hash: P's clients of R, connection id -> "<join number> <user id> <name>"
//   at:R      set: the processes with clients in R
//   seq:R     the last join number of R (removed when R has no clients)
//   in:P      set: the rooms where P has clients
//   procs     set: the processes with clients anywhere
//   alive:P   P's lease, renewed at each beat
// and the channel room:R. Each script changes the keys and publishes the change in
// one step: nothing runs between them.

constexpr std::string_view kCommon = R"lua(
local function ns(s) s = tostring(s) return #s .. ':' .. s end
-- The sets that say where p has clients, after a change of p's clients of room.
local function settle(P, room, p)
  local at = P .. 'at:' .. room
  if redis.call('HLEN', P .. 'm:' .. room .. ':' .. p) > 0 then
    redis.call('SADD', at, p)
    redis.call('SADD', P .. 'in:' .. p, room)
    redis.call('SADD', P .. 'procs', p)
  else
    redis.call('SREM', at, p)
    redis.call('SREM', P .. 'in:' .. p, room)
    if redis.call('SCARD', at) == 0 then redis.call('DEL', P .. 'seq:' .. room) end
  end
end
-- Removes p's clients of room, publishing their leaves.
local function drop(P, p, room)
  local mk = P .. 'm:' .. room .. ':' .. p
  local out = {}
  for _, conn in ipairs(redis.call('HKEYS', mk)) do
    out[#out + 1] = ns('L') .. ns(p) .. ns(conn)
  end
  redis.call('DEL', mk)
  settle(P, room, p)
  if #out > 0 then redis.call('PUBLISH', P .. 'room:' .. room, table.concat(out)) end
end
)lua";

// ARGV: prefix, room, process, token, then (connection, user, name) of each of the
// process's clients of the room. Makes the process's clients exactly those, then
// publishes the changes and the marker S; gives the room's members after it as
// (process, connection, "<join number> <user> <name>") triples.
constexpr std::string_view kSync = R"lua(
local P, room, proc, token = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
local mine = P .. 'm:' .. room .. ':' .. proc
local want, out = {}, {}
for i = 5, #ARGV, 3 do want[ARGV[i]] = true end
for _, conn in ipairs(redis.call('HKEYS', mine)) do
  if want[conn] then
    want[conn] = 'kept'
  else
    redis.call('HDEL', mine, conn)
    out[#out + 1] = ns('L') .. ns(proc) .. ns(conn)
  end
end
for i = 5, #ARGV, 3 do
  local conn, user, name = ARGV[i], ARGV[i + 1], ARGV[i + 2]
  if want[conn] ~= 'kept' then
    local seq = redis.call('INCR', P .. 'seq:' .. room)
    redis.call('HSET', mine, conn, seq .. ' ' .. user .. ' ' .. name)
    out[#out + 1] = ns('J') .. ns(seq) .. ns(proc) .. ns(conn) .. ns(user) .. ns(name)
  end
end
settle(P, room, proc)
out[#out + 1] = ns('S') .. ns(proc) .. ns(token)
redis.call('PUBLISH', P .. 'room:' .. room, table.concat(out))
local snap = {}
for _, p in ipairs(redis.call('SMEMBERS', P .. 'at:' .. room)) do
  local m = redis.call('HGETALL', P .. 'm:' .. room .. ':' .. p)
  for i = 1, #m, 2 do
    snap[#snap + 1] = p
    snap[#snap + 1] = m[i]
    snap[#snap + 1] = m[i + 1]
  end
end
return snap
)lua";

// ARGV: prefix, room, process, connection, user, name.
constexpr std::string_view kJoin = R"lua(
local P, room, proc, conn, user, name = ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5], ARGV[6]
local seq = redis.call('INCR', P .. 'seq:' .. room)
redis.call('HSET', P .. 'm:' .. room .. ':' .. proc, conn, seq .. ' ' .. user .. ' ' .. name)
settle(P, room, proc)
redis.call('PUBLISH', P .. 'room:' .. room,
           ns('J') .. ns(seq) .. ns(proc) .. ns(conn) .. ns(user) .. ns(name))
return seq
)lua";

// ARGV: prefix, room, process, connection.
constexpr std::string_view kLeave = R"lua(
local P, room, proc, conn = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
redis.call('HDEL', P .. 'm:' .. room .. ':' .. proc, conn)
settle(P, room, proc)
redis.call('PUBLISH', P .. 'room:' .. room, ns('L') .. ns(proc) .. ns(conn))
return 1
)lua";

// ARGV: prefix, process, "1" to end its lease as well, then the rooms to keep.
// Removes the process's clients of every other room.
constexpr std::string_view kForget = R"lua(
local P, proc, retire = ARGV[1], ARGV[2], ARGV[3]
local keep = {}
for i = 4, #ARGV do keep[ARGV[i]] = true end
for _, room in ipairs(redis.call('SMEMBERS', P .. 'in:' .. proc)) do
  if not keep[room] then drop(P, proc, room) end
end
if retire == '1' then
  redis.call('DEL', P .. 'alive:' .. proc)
  redis.call('SREM', P .. 'procs', proc)
end
return 1
)lua";

// ARGV: prefix. Removes the clients of every process whose lease has ended.
constexpr std::string_view kReap = R"lua(
local P = ARGV[1]
local n = 0
for _, p in ipairs(redis.call('SMEMBERS', P .. 'procs')) do
  if redis.call('EXISTS', P .. 'alive:' .. p) == 0 then
    for _, room in ipairs(redis.call('SMEMBERS', P .. 'in:' .. p)) do drop(P, p, room) end
    redis.call('DEL', P .. 'in:' .. p)
    redis.call('SREM', P .. 'procs', p)
    n = n + 1
  end
end
return n
)lua";

// ARGV: prefix, process, lease in milliseconds. 1 when the lease was renewed, 0
// when it had ended and was made anew.
constexpr std::string_view kBeat = R"lua(
local key = ARGV[1] .. 'alive:' .. ARGV[2]
if redis.call('SET', key, '1', 'PX', ARGV[3], 'XX') then return 1 end
redis.call('SET', key, '1', 'PX', ARGV[3])
return 0
)lua";

std::string withCommon(std::string_view body) {
  std::string s(kCommon);
  s += body;
  return s;
}

// The scripts as sent.
const std::string& script(std::string_view body) {
  static const std::unordered_map<const char*, std::string> all = [] {
    std::unordered_map<const char*, std::string> m;
    for (std::string_view b : {kSync, kJoin, kLeave, kForget, kReap, kBeat}) {
      m.emplace(b.data(), withCommon(b));
    }
    return m;
  }();
  return all.at(body.data());
}

// --- members ---------------------------------------------------------------------------

struct Member {
  std::string proc, conn, user, name;
  uint64_t order = 0;  // the room's join number: the order of the lists
  std::string key() const { return proc + '/' + conn; }
};

// A room's members in the order of their lists.
class View {
 public:
  View() = default;
  explicit View(std::vector<Member> members) {
    for (Member& m : members) add(std::move(m));
  }

  // False when the member is there already. An order that is taken (the room's
  // join numbers began anew) goes after every other.
  bool add(Member m) {
    std::string key = m.key();
    if (orderOf_.count(key) > 0) return false;
    if (byOrder_.count(m.order) > 0) m.order = next();
    orderOf_.emplace(std::move(key), m.order);
    byOrder_.emplace(m.order, std::move(m));
    return true;
  }

  std::optional<Member> remove(const std::string& key) {
    auto it = orderOf_.find(key);
    if (it == orderOf_.end()) return std::nullopt;
    auto m = byOrder_.find(it->second);
    Member out = std::move(m->second);
    byOrder_.erase(m);
    orderOf_.erase(it);
    return out;
  }

  bool has(const std::string& key) const { return orderOf_.count(key) > 0; }
  uint64_t next() const { return byOrder_.empty() ? 1 : byOrder_.rbegin()->first + 1; }
  const std::map<uint64_t, Member>& members() const { return byOrder_; }

  std::vector<Person> people() const {
    std::vector<Person> out;
    out.reserve(byOrder_.size());
    for (const auto& [order, m] : byOrder_) out.push_back({m.user, m.name});
    return out;
  }

 private:
  std::map<uint64_t, Member> byOrder_;
  std::unordered_map<std::string, uint64_t> orderOf_;
};

// "<join number> <user> <name>" as the scripts store it.
std::optional<Member> memberOf(std::string_view proc, std::string_view conn,
                               std::string_view stored) {
  size_t a = stored.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = stored.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  Member m;
  auto [end, ec] = std::from_chars(stored.data(), stored.data() + a, m.order);
  if (ec != std::errc() || end != stored.data() + a) return std::nullopt;
  m.proc = proc;
  m.conn = conn;
  m.user = stored.substr(a + 1, b - a - 1);
  m.name = stored.substr(b + 1);
  return m;
}

std::string_view text(const redisReply& r) {
  return r.str != nullptr ? std::string_view(r.str, r.len) : std::string_view();
}

}  // namespace

// --- the rooms on the loop ---------------------------------------------------------------

struct SharedRooms::State {
  enum class Link {
    kLocal,        // the broker is away: this process alone
    kSubscribing,  // waiting for the channel; frames wait in `queued`
    kSyncing,      // the sync is sent; until its marker, changes are the snapshot's
    kSynced,
  };

  // A client of this process.
  struct Local {
    std::shared_ptr<web::Socket> conn;
    std::string id;  // the connection's number in this process, as text
    std::string user, name;
    std::shared_ptr<LocalRoom> room;
    bool admitted = false;
  };

  // A frame on its way out.
  struct Outgoing {
    std::string sender;  // the sending client's id
    bool toAll = false;
    web::Frame frame;
  };

  struct Room {
    RoomKind kind = RoomKind::kChat;
    std::string name, channel;
    std::shared_ptr<LocalRoom> local;  // the room of the latest join
    std::map<const web::Socket*, Local> locals;
    std::unordered_map<std::string, const web::Socket*> byId;
    View view;
    Link link = Link::kLocal;
    std::deque<Outgoing> queued;    // while subscribing
    std::deque<Outgoing> unechoed;  // published, not yet come back
    // The sync in flight.
    std::string token;
    std::vector<std::string> newcomers;  // ids of the clients it admits
    bool markerSeen = false;
    std::optional<std::vector<Member>> snapshot;
    std::deque<std::string> held;  // after the marker, before the snapshot
  };

  // The frames of membership changes as one process makes them: per change for the
  // whiteboard ("join" to all, "users" to a newcomer of this process, "leave"),
  // unless batched (one "users" list at the end); one "presence" at the end for the
  // chat, the lists being whole.
  class Announcer {
   public:
    Announcer(Room& r, bool batched) : r_(r), batched_(batched) {}

    void join(Member m, Local* newcomer) {
      const std::string user = m.user, name = m.name;
      if (!r_.view.add(std::move(m))) return;
      changed_ = true;
      if (newcomer != nullptr && !newcomer->admitted) {
        newcomer->admitted = newcomer->room->admit(newcomer->conn.get());
      }
      if (r_.kind != RoomKind::kWhiteboard || batched_) return;
      const std::string users = userListOf(r_.view.people());
      deliver(whiteboardPresenceFrame("join", {user, name}, users));
      if (newcomer != nullptr && newcomer->admitted) {
        newcomer->conn->send(whiteboardUsersFrame(users));
      }
    }

    void leave(const std::string& key) {
      std::optional<Member> m = r_.view.remove(key);
      if (!m) return;
      changed_ = true;
      if (r_.kind != RoomKind::kWhiteboard || batched_) return;
      deliver(whiteboardPresenceFrame("leave", {m->user, m->name}, userListOf(r_.view.people())));
    }

    void finish() {
      if (!changed_) return;
      changed_ = false;
      if (r_.kind == RoomKind::kChat) {
        deliver(chatPresenceFrame(onlineUsersOf(r_.view.people())), web::FrameKind::kList);
      } else if (batched_) {
        deliver(whiteboardUsersFrame(userListOf(r_.view.people())), web::FrameKind::kList);
      }
    }

   private:
    void deliver(std::string frame, web::FrameKind kind = web::FrameKind::kEvent) {
      if (r_.local) r_.local->fanOut(nullptr, web::makeFrame(std::move(frame)), kind);
    }
    Room& r_;
    const bool batched_;
    bool changed_ = false;
  };

  State(broker::Broker& b, std::string me_, Timing t)
      : broker(b),
        me(std::move(me_)),
        timing(t),
        reapTimer(b.loop()),
        jitter(std::random_device{}()) {}

  broker::Broker& broker;
  const std::string me;
  const Timing timing;
  std::unordered_map<std::string, Room> rooms;  // by channel
  // The carried channels, and whether each is followed now.
  struct Carried {
    ChannelUser* user = nullptr;
    bool followed = false;
  };
  std::map<std::string, Carried> carried;
  uint64_t nextConn = 0, nextToken = 0;
  asio::steady_timer reapTimer;
  std::minstd_rand jitter;

  // --- calls of the broker's scripts ---

  using Args = std::vector<std::string>;

  void run(std::string_view body, const Args& args, broker::Broker::ReplyFn then = {}) {
    std::vector<std::string_view> argv{"EVAL", script(body), "0", kPrefix};
    for (const std::string& a : args) argv.push_back(a);
    broker.call(argv, [this, then = std::move(then)](const redisReply& r) {
      if (r.type == REDIS_REPLY_ERROR) {
        // A broker that refuses our scripts (out of memory, say) cannot hold the
        // rooms: the link is made again, and the rooms sync then.
        return broker.reset("a script failed: " + std::string(text(r)));
      }
      if (then) then(r);
    });
  }

  // --- what the handlers tell ---

  static std::string nameOf(RoomKind kind, const std::string& key) {
    return (kind == RoomKind::kChat ? "chat:" : "whiteboard:") + key;
  }
  static std::string channelOf(const std::string& name) {
    return std::string(kPrefix) + "room:" + name;
  }

  Room* find(RoomKind kind, const std::string& key) {
    auto it = rooms.find(channelOf(nameOf(kind, key)));
    return it == rooms.end() ? nullptr : &it->second;
  }

  void joined(RoomKind kind, const std::string& key, std::shared_ptr<LocalRoom> room,
              std::shared_ptr<web::Socket> conn, std::string user, std::string name) {
    const std::string roomName = nameOf(kind, key);
    auto [it, made] = rooms.try_emplace(channelOf(roomName));
    Room& r = it->second;
    if (made) {
      r.kind = kind;
      r.name = roomName;
      r.channel = it->first;
      follow(r);
    }
    r.local = room;
    const web::Socket* c = conn.get();
    Local& l = r.locals[c];
    l = Local{std::move(conn), std::to_string(++nextConn),
              std::move(user), std::move(name),
              std::move(room), false};
    r.byId[l.id] = c;
    switch (r.link) {
      case Link::kLocal: {
        Announcer a(r, false);
        a.join(Member{me, l.id, l.user, l.name, r.view.next()}, &l);
        a.finish();
        break;
      }
      case Link::kSubscribing: break;  // the sync states it
      case Link::kSyncing:
      case Link::kSynced: run(kJoin, {r.name, me, l.id, l.user, l.name}); break;
    }
  }

  void left(RoomKind kind, const std::string& key, const web::Socket* conn) {
    auto it = rooms.find(channelOf(nameOf(kind, key)));
    if (it == rooms.end()) return;
    Room& r = it->second;
    auto l = r.locals.find(conn);
    if (l == r.locals.end()) return;
    const std::string id = l->second.id;
    r.byId.erase(id);
    r.locals.erase(l);
    switch (r.link) {
      case Link::kLocal: {
        Announcer a(r, false);
        a.leave(me + '/' + id);
        a.finish();
        break;
      }
      case Link::kSubscribing: break;
      case Link::kSyncing:
      case Link::kSynced: run(kLeave, {r.name, me, id}); break;
    }
    if (r.locals.empty()) {
      if (r.link != Link::kLocal) broker.unsubscribe(r.channel);
      rooms.erase(it);
    }
  }

  void send(RoomKind kind, const std::string& key, const web::Socket* sender, bool toAll,
            web::Frame frame) {
    if (frame->size() > web::kSocketMessageLimit) {
      logging::printf("A frame of {} bytes for the room {} is over the socket limit: not sent",
                      frame->size(), nameOf(kind, key));
      return;
    }
    Room* r = find(kind, key);
    if (r == nullptr) return;
    auto l = r->locals.find(sender);
    Outgoing out{l != r->locals.end() ? l->second.id : std::string(), toAll, std::move(frame)};
    switch (r->link) {
      case Link::kLocal: deliverHere(*r, out); break;
      case Link::kSubscribing: r->queued.push_back(std::move(out)); break;
      case Link::kSyncing:
      case Link::kSynced: publish(*r, std::move(out)); break;
    }
  }

  void deliverHere(Room& r, const Outgoing& out) {
    const web::Socket* except = nullptr;
    if (!out.toAll) {
      auto it = r.byId.find(out.sender);
      if (it != r.byId.end()) except = it->second;
    }
    if (r.local) r.local->fanOut(except, out.frame);
  }

  void publish(Room& r, Outgoing out) {
    std::string msg;
    msg.reserve(out.frame->size() + 48);
    broker::appendField(msg, "F");
    broker::appendField(msg, me);
    broker::appendField(msg, out.sender);
    broker::appendField(msg, out.toAll ? "a" : "x");
    broker::appendField(msg, *out.frame);
    if (broker.publish(r.channel, msg)) {
      r.unechoed.push_back(std::move(out));
    } else {
      deliverHere(r, out);
    }
  }

  // --- following a room's channel ---

  void follow(Room& r) { r.link = broker.subscribe(r.channel) ? Link::kSubscribing : Link::kLocal; }

  void subscribed(std::string_view channel) {
    if (auto c = carried.find(std::string(channel)); c != carried.end()) {
      if (!c->second.followed) {
        c->second.followed = true;
        c->second.user->following();
      }
      return;
    }
    auto it = rooms.find(std::string(channel));
    if (it != rooms.end() && it->second.link == Link::kSubscribing) sync(it->second);
  }

  // States this process's clients of the room and takes the room's members from
  // the point of the channel where its marker lies.
  void sync(Room& r) {
    r.token = std::to_string(++nextToken);
    r.newcomers.clear();
    Args args{r.name, me, r.token};
    for (const auto& [conn, l] : r.locals) {
      args.insert(args.end(), {l.id, l.user, l.name});
      if (!l.admitted) r.newcomers.push_back(l.id);
    }
    r.link = Link::kSyncing;
    r.markerSeen = false;
    r.snapshot.reset();
    r.held.clear();
    run(kSync, args, [this, channel = r.channel, token = r.token](const redisReply& reply) {
      synced(channel, token, reply);
    });
    // What the clients sent meanwhile follows the sync.
    std::deque<Outgoing> queued = std::move(r.queued);
    r.queued.clear();
    for (Outgoing& out : queued) publish(r, std::move(out));
  }

  void synced(const std::string& channel, const std::string& token, const redisReply& reply) {
    auto it = rooms.find(channel);
    if (it == rooms.end()) return;
    Room& r = it->second;
    if (r.link != Link::kSyncing || r.token != token) return;
    std::vector<Member> members;
    bool readable = reply.type == REDIS_REPLY_ARRAY && reply.elements % 3 == 0;
    for (size_t i = 0; readable && i < reply.elements; i += 3) {
      auto m = memberOf(text(*reply.element[i]), text(*reply.element[i + 1]),
                        text(*reply.element[i + 2]));
      if (m) members.push_back(std::move(*m));
      readable = m.has_value();
    }
    if (!readable) return broker.reset("a sync's answer does not read");
    r.snapshot = std::move(members);
    if (r.markerSeen) applySnapshot(r);
  }

  void applySnapshot(Room& r) {
    std::vector<Member> members = std::move(*r.snapshot);
    std::vector<std::string> newcomers = std::move(r.newcomers);
    r.snapshot.reset();
    r.newcomers.clear();
    r.markerSeen = false;
    r.link = Link::kSynced;
    settle(r, std::move(members), newcomers);
    std::deque<std::string> held = std::move(r.held);
    r.held.clear();
    for (const std::string& m : held) handle(r, m);
  }

  // Makes `members` the room's view: the clients admitted before hear the changes
  // from their view to it, then each newcomer (a client of this process still
  // waiting, named in `newcomers`) joins as in one process.
  void settle(Room& r, std::vector<Member> members, const std::vector<std::string>& newcomers) {
    std::set<std::string> waiting;
    for (const std::string& id : newcomers) {
      auto c = r.byId.find(id);
      if (c != r.byId.end() && !r.locals.at(c->second).admitted) waiting.insert(me + '/' + id);
    }
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.order < b.order; });
    std::vector<const Member*> others, fresh;
    std::set<std::string> keep;
    for (const Member& m : members) {
      if (waiting.count(m.key()) > 0) {
        fresh.push_back(&m);
      } else {
        others.push_back(&m);
        keep.insert(m.key());
      }
    }
    std::vector<std::string> gone;
    for (const auto& [order, m] : r.view.members()) {
      if (keep.count(m.key()) == 0) gone.push_back(m.key());
    }
    std::vector<const Member*> came;
    for (const Member* m : others) {
      if (!r.view.has(m->key())) came.push_back(m);
    }

    Announcer changes(r, gone.size() + came.size() > kBatchFrames);
    for (const std::string& key : gone) changes.leave(key);
    for (const Member* m : came) changes.join(*m, nullptr);
    std::optional<Announcer> own;
    Announcer* joins = &changes;
    if (r.kind == RoomKind::kWhiteboard) {
      changes.finish();
      joins = &own.emplace(r, false);
    }
    for (const Member* m : fresh) joins->join(*m, &r.locals.at(r.byId.at(m->conn)));
    joins->finish();
    // The lists keep the broker's order from now on.
    r.view = View(std::move(members));
  }

  // --- the channel ---

  void message(std::string_view channel, std::string_view payload) {
    if (auto c = carried.find(std::string(channel)); c != carried.end()) {
      if (c->second.followed) c->second.user->message(payload);
      return;
    }
    auto it = rooms.find(std::string(channel));
    if (it == rooms.end()) return;
    Room& r = it->second;
    if (r.link == Link::kSyncing && r.markerSeen) {
      r.held.emplace_back(payload);
      return;
    }
    handle(r, payload);
  }

  void handle(Room& r, std::string_view payload) {
    if (r.link == Link::kSubscribing || r.link == Link::kLocal) return;
    size_t changes = 0;
    broker::forEachRecord(
        payload, [&](const Record& rec) { changes += rec.type == 'J' || rec.type == 'L'; });
    Announcer a(r, changes > kBatchFrames);
    std::string_view rest = payload;
    while (!rest.empty()) {
      Record rec;
      if (!broker::readRecord(rest, rec)) break;
      switch (rec.type) {
        case 'F': deliverFrame(r, rec); break;
        case 'J':
          if (r.link == Link::kSynced) {
            auto m = Member{std::string(rec[1]), std::string(rec[2]), std::string(rec[3]),
                            std::string(rec[4]), 0};
            if (std::from_chars(rec[0].data(), rec[0].data() + rec[0].size(), m.order).ec !=
                std::errc()) {
              break;
            }
            a.join(std::move(m), m.proc == me ? waitingLocal(r, rec[2]) : nullptr);
          }
          break;
        case 'L':
          if (r.link == Link::kSynced) a.leave(std::string(rec[0]) + '/' + std::string(rec[1]));
          break;
        case 'S':
          if (r.link == Link::kSyncing && rec[0] == me && rec[1] == r.token) {
            a.finish();
            r.markerSeen = true;
            if (!r.snapshot) {
              if (!rest.empty()) r.held.emplace_back(rest);
              return;
            }
            applySnapshot(r);
            if (!rest.empty()) handle(r, rest);
            return;
          }
          break;
      }
    }
    a.finish();
  }

  Local* waitingLocal(Room& r, std::string_view id) {
    auto c = r.byId.find(std::string(id));
    if (c == r.byId.end()) return nullptr;
    Local& l = r.locals.at(c->second);
    return l.admitted ? nullptr : &l;
  }

  void deliverFrame(Room& r, const Record& rec) {
    const std::string_view proc = rec[0], sender = rec[1], mode = rec[2];
    const web::Socket* except = nullptr;
    web::Frame frame;
    if (proc == me) {
      // Our own frames come back in the order we published them.
      if (!r.unechoed.empty() && r.unechoed.front().sender == sender) {
        frame = std::move(r.unechoed.front().frame);
        r.unechoed.pop_front();
      }
      if (mode == "x") {
        auto it = r.byId.find(std::string(sender));
        if (it != r.byId.end()) except = it->second;
      }
    }
    if (!frame) frame = web::makeFrame(std::string(rec[3]));
    if (r.local) r.local->fanOut(except, frame);
  }

  // --- the link ---

  void up() {
    beatNow({});
    Args keep{me, "0"};
    for (auto& [channel, r] : rooms) keep.push_back(r.name);
    run(kForget, keep);
    for (auto& [channel, r] : rooms) follow(r);
    for (auto& [channel, c] : carried) broker.subscribe(channel);
    scheduleReap();
  }

  bool publishOn(const std::string& channel, std::string_view payload) {
    auto c = carried.find(channel);
    return c != carried.end() && c->second.followed && broker.publish(channel, payload);
  }

  void down() {
    reapTimer.cancel();
    for (auto& [channel, c] : carried) {
      if (!c.followed) continue;
      c.followed = false;
      c.user->lost();
    }
    for (auto& [channel, r] : rooms) {
      // What was on its way and will not come back is delivered here, in order.
      for (const Outgoing& out : r.unechoed) deliverHere(r, out);
      for (const Outgoing& out : r.queued) deliverHere(r, out);
      r.unechoed.clear();
      r.queued.clear();
      r.held.clear();
      r.snapshot.reset();
      r.markerSeen = false;
      r.link = Link::kLocal;
      // The room is this process's clients: those admitted keep their place, those
      // still waiting join now.
      std::vector<Member> members;
      std::vector<std::string> newcomers;
      uint64_t order = r.view.next();
      for (const auto& [o, m] : r.view.members()) {
        if (m.proc == me && r.byId.count(m.conn) > 0) members.push_back(m);
      }
      for (const auto& [conn, l] : r.locals) {
        if (!r.view.has(me + '/' + l.id)) {
          members.push_back(Member{me, l.id, l.user, l.name, order++});
          if (!l.admitted) newcomers.push_back(l.id);
        }
      }
      settle(r, std::move(members), newcomers);
    }
  }

  void beatNow(std::function<void()> lost) {
    run(kBeat, {me, std::to_string(timing.lease.count())},
        [lost = std::move(lost)](const redisReply& r) {
          if (lost && r.type == REDIS_REPLY_INTEGER && r.integer == 0) lost();
        });
  }

  // Each beat renews the lease; one found gone (the process was taken for dead)
  // makes every room sync again.
  void beat() {
    beatNow([this] {
      Args keep{me, "0"};
      for (auto& [channel, r] : rooms) keep.push_back(r.name);
      run(kForget, keep);
      for (auto& [channel, r] : rooms) {
        if (r.link == Link::kSyncing || r.link == Link::kSynced) sync(r);
      }
    });
  }

  void scheduleReap() {
    const auto base = timing.reap.count();
    reapTimer.expires_after(std::chrono::milliseconds(
        std::uniform_int_distribution<int64_t>(base * 3 / 4, base * 5 / 4)(jitter)));
    reapTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec || !broker.isUp()) return;
      run(kReap, {});
      scheduleReap();
    });
  }

  void retire() { run(kForget, {me, "1"}); }
};

SharedRooms::SharedRooms(broker::Address address, std::string process, Timing timing)
    : process_(std::move(process)),
      broker_(std::make_unique<broker::Broker>(
          std::move(address), std::string(kPrefix) + "process:" + process_, *this, timing.link)),
      state_(std::make_unique<State>(*broker_, process_, timing)) {}

SharedRooms::~SharedRooms() {
  stop();
}

void SharedRooms::start() {
  broker_->start();
}

void SharedRooms::stop() {
  broker_->stop([this] { state_->retire(); });
}

void SharedRooms::joined(RoomKind kind, const std::string& key, std::shared_ptr<LocalRoom> room,
                         std::shared_ptr<web::Socket> conn, std::string userID, std::string name) {
  broker_->post([this, kind, key, room = std::move(room), conn = std::move(conn),
                 userID = std::move(userID), name = std::move(name)]() mutable {
    state_->joined(kind, key, std::move(room), std::move(conn), std::move(userID), std::move(name));
  });
}

void SharedRooms::left(RoomKind kind, const std::string& key, const web::Socket* conn) {
  broker_->post([this, kind, key, conn] { state_->left(kind, key, conn); });
}

void SharedRooms::send(RoomKind kind, const std::string& key, const web::Socket* sender, bool toAll,
                       web::Frame frame) {
  broker_->post([this, kind, key, sender, toAll, frame = std::move(frame)]() mutable {
    state_->send(kind, key, sender, toAll, std::move(frame));
  });
}

void SharedRooms::carry(const std::string& channel, ChannelUser* user) {
  state_->carried[std::string(kPrefix) + channel].user = user;
}

void SharedRooms::post(std::function<void()> fn) {
  broker_->post(std::move(fn));
}

bool SharedRooms::publish(const std::string& channel, std::string_view payload) {
  return state_->publishOn(std::string(kPrefix) + channel, payload);
}

void SharedRooms::up() {
  state_->up();
}
void SharedRooms::down() {
  state_->down();
}
void SharedRooms::subscribed(std::string_view channel) {
  state_->subscribed(channel);
}
void SharedRooms::message(std::string_view channel, std::string_view payload) {
  state_->message(channel, payload);
}
void SharedRooms::beat() {
  state_->beat();
}

}  // namespace handlers
