// A bound on what connections hold in memory for peers that are slow: request
// bodies on their way in and answers waiting to be written out.
//
// A connection that holds such bytes tells the budget how many it holds now and
// when it last moved any (hold). While the total is over the limit, the holders
// that have gone longest without moving a byte are shed first: their connections
// are ended, which frees what they held. The holder that asks is never shed by its
// own call: it is moving bytes at that moment. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace web {

class BufferBudget {
 public:
  class Holder {
   public:
    virtual ~Holder() = default;
    // Ends the holder's connection: called at most once per hold, from any
    // thread and with the budget's lock held, so it must neither block nor call
    // the budget. A holder releases its hold before it goes away.
    virtual void shed() = 0;

   private:
    friend class BufferBudget;
    // Under the budget's lock.
    size_t held_ = 0;
    int64_t movedAt_ = 0;
    bool listed_ = false;
    bool shedding_ = false;
  };

  explicit BufferBudget(size_t limit) : limit_(limit) {}

  // The holder now holds bytes in all, and moved some at now (any monotonic
  // clock, in one unit).
  void hold(Holder& h, size_t bytes, int64_t now);
  // The holder holds nothing any more (its hold is over, or it was shed); it may
  // hold again afterwards.
  void release(Holder& h);

  size_t held() const;
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::vector<Holder*> holders_;  // those with listed_
  size_t total_ = 0;              // what the holders not being shed hold
};

}  // namespace web
