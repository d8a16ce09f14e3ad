// A background thread that can be asked to stop.
//
// The body runs on a thread of its own; between its steps it checks stopping() and
// waits with waitUntil() or waitFor(), which a stop ends at once. stop() asks, wakes
// the wait and joins the thread, so that nothing of the body runs after it returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace base {

class StoppableThread {
 public:
  StoppableThread() = default;
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;
  ~StoppableThread() { stop(); }

  // Starts body unless a thread runs already (then nothing happens).
  void start(std::function<void()> body);
  // Asks the body to stop and waits for it to end; nothing when no thread runs.
  void stop();

  bool stopping();
  // Wait until the steady clock's time t, or a stop; true when stopping.
  bool waitUntil(std::chrono::steady_clock::time_point t);
  bool waitFor(std::chrono::steady_clock::duration d);

 private:
  std::mutex control_;  // start and stop, one at a time
  std::mutex mu_;       // stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace base
