// The live socket connections of a server, so that an orderly stop can end each
// one: first with the going-away close code (1001), then, for a peer that never
// answers, by ending its network connection, and last, once the event loops have
// stopped, by running the end of every session that the stop left unfinished.
//
// A socket session registers its connection once the handshake is done; the
// registration ends with the returned Entry. The registry holds no connection
// alive. goAwayAll() calls goAway() of every registered connection, and from then
// on a new registration is gone away at once. Safe from any thread; the calls must
// not block.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace web {

// One live connection as the stop sees it.
class LiveSocket {
 public:
  virtual ~LiveSocket() = default;
  // Starts the closing handshake with 1001 (going away).
  virtual void goAway() = 0;
  // Ends the network connection at once.
  virtual void drop() = 0;
  // The event loops have stopped with the session still open: its end runs now,
  // unless it has run already.
  virtual void abandon() = 0;
};

class LiveSockets {
 public:
  class Entry {
   public:
    Entry() = default;
    Entry(LiveSockets* owner, uint64_t id) : owner_(owner), id_(id) {}
    Entry(Entry&& other) noexcept : owner_(other.owner_), id_(other.id_) { other.owner_ = nullptr; }
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    ~Entry() {
      if (owner_ != nullptr) owner_->remove(id_);
    }

   private:
    LiveSockets* owner_ = nullptr;
    uint64_t id_ = 0;
  };

  [[nodiscard]] Entry add(const std::shared_ptr<LiveSocket>& socket) {
    std::unique_lock lock(mu_);
    const uint64_t id = ++next_;
    entries_.emplace(id, socket);
    if (goingAway_) {
      lock.unlock();
      socket->goAway();
    }
    return Entry(this, id);
  }

  void goAwayAll() {
    for (auto& s : live(true)) s->goAway();
  }
  void dropAll() {
    for (auto& s : live(false)) s->drop();
  }
  void abandonAll() {
    for (auto& s : live(false)) s->abandon();
  }

 private:
  std::vector<std::shared_ptr<LiveSocket>> live(bool goingAway) {
    std::vector<std::shared_ptr<LiveSocket>> out;
    std::lock_guard lock(mu_);
    if (goingAway) goingAway_ = true;
    for (auto& [id, weak] : entries_) {
      if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }

  std::mutex mu_;
  std::map<uint64_t, std::weak_ptr<LiveSocket>> entries_;
  uint64_t next_ = 0;
  bool goingAway_ = false;
};

}  // namespace web
