// The live socket connections of a server, so that an orderly stop can end each
// with the going-away close code (1001).
//
// A socket session registers, once its handshake is done, the call that starts its
// closing handshake; the registration ends with the returned Entry. goAwayAll()
// calls every registered one, and from then on a new registration is called at
// once. Safe from any thread; the calls must not block.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace web {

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

  [[nodiscard]] Entry add(std::function<void()> goAway) {
    std::unique_lock lock(mu_);
    if (goingAway_) {
      lock.unlock();
      goAway();
      return {};
    }
    const uint64_t id = ++next_;
    entries_.emplace(id, std::move(goAway));
    return Entry(this, id);
  }

  void goAwayAll() {
    std::map<uint64_t, std::function<void()>> all;
    {
      std::lock_guard lock(mu_);
      goingAway_ = true;
      all = entries_;
    }
    for (auto& [id, goAway] : all) goAway();
  }

 private:
  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(id);
  }

  std::mutex mu_;
  std::map<uint64_t, std::function<void()>> entries_;
  uint64_t next_ = 0;
  bool goingAway_ = false;
};

}  // namespace web
