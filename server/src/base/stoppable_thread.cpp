/*
 * Runs a function on a thread and ends it through a flag and a condition variable. control_ is
 * held for the whole of start() and stop(), the join included, while mu_ guards only the flag, so
 * the body can still check it and wait on it while stop() is joining.
 */
#include "base/stoppable_thread.h"

#include <utility>

namespace base {

void StoppableThread::start(std::function<void()> body) {
  std::lock_guard control(control_);
  // A body that has returned by itself still leaves the thread joinable, so a new start needs a
  // stop() first.
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
  }
  thread_ = std::thread(std::move(body));
}

void StoppableThread::stop() {
  std::lock_guard control(control_);
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so that a waiter cannot test the flag, miss the notify and then sleep on.
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool StoppableThread::stopping() {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool StoppableThread::waitUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock lock(mu_);
  return wake_.wait_until(lock, t, [this] { return stopping_; });
}

bool StoppableThread::waitFor(std::chrono::steady_clock::duration d) {
  return waitUntil(std::chrono::steady_clock::now() + d);
}

}  // namespace base
