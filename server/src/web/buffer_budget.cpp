/*
 * Keeps a running total of the bytes held by connections and sheds those idle for longest when it
 * passes the limit.
 */
#include "web/buffer_budget.h"

#include <algorithm>

namespace web {

void BufferBudget::hold(Holder& h, size_t bytes, int64_t now) {
  std::lock_guard lock(mu_);
  if (h.shedding_) return;  // its end is under way
  if (!h.listed_) {
    h.listed_ = true;
    holders_.push_back(&h);
  }
  total_ = total_ - h.held_ + bytes;
  h.held_ = bytes;
  h.movedAt_ = now;
  while (total_ > limit_) {
    Holder* slowest = nullptr;
    for (Holder* other : holders_) {
      if (other == &h || other->shedding_) continue;
      if (slowest == nullptr || other->movedAt_ < slowest->movedAt_) slowest = other;
    }
    if (slowest == nullptr) break;  // only the caller holds more than the limit
    slowest->shedding_ = true;
    // Taken off at once, before the holder has released anything, so that the loop sees progress;
    // release therefore subtracts only for holders that are not being shed.
    total_ -= slowest->held_;
    slowest->shed();
  }
}

void BufferBudget::release(Holder& h) {
  std::lock_guard lock(mu_);
  if (!h.listed_) return;
  if (!h.shedding_) total_ -= h.held_;
  holders_.erase(std::find(holders_.begin(), holders_.end(), &h));
  h.held_ = 0;
  h.listed_ = false;
  h.shedding_ = false;
}

size_t BufferBudget::held() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace web
