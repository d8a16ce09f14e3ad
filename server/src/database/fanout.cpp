#include "database/fanout.h"

#include <utility>  // before Asio, whose headers miss it with gcc 12

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace database {

namespace {

// The helpers of every eachAtOnce in the process. A call never waits for the pool:
// the caller runs the calls no helper has taken, so a busy pool only makes it
// slower, never stuck.
boost::asio::thread_pool& helpers() {
  static boost::asio::thread_pool pool(
      std::clamp<size_t>(std::thread::hardware_concurrency(), 4, 32));
  return pool;
}

// One eachAtOnce: the next index to take, the count of calls ended, and the first
// exception. Shared with the helpers, which may start after every call has ended.
struct Batch {
  Batch(size_t n, const std::function<void(size_t)>& fn) : n(n), fn(fn) {}
  const size_t n;
  const std::function<void(size_t)>& fn;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable allDone;
  size_t ended = 0;
  std::exception_ptr failure;

  // Takes calls until none is left.
  void work() {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      std::exception_ptr caught;
      try {
        fn(i);
      } catch (...) {
        caught = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(mu);
      if (caught && !failure) failure = caught;
      if (++ended == n) allDone.notify_all();
    }
  }
};

}  // namespace

void eachAtOnce(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (n == 1) return fn(0);
  auto batch = std::make_shared<Batch>(n, fn);
  for (size_t h = 1; h < std::min(n, kFanOutWidth); ++h) {
    // A helper that starts late finds no call left and touches nothing but the
    // batch it shares; fn is only called while eachAtOnce is still waiting.
    boost::asio::post(helpers(), [batch] { batch->work(); });
  }
  batch->work();
  std::unique_lock<std::mutex> lock(batch->mu);
  batch->allDone.wait(lock, [&] { return batch->ended == n; });
  if (batch->failure) std::rethrow_exception(batch->failure);
}

}  // namespace database
