// Calls side by side: each index runs once, the calls overlap, and the caller gets
// back only when every call has ended, also when one throws or when calls fan out
// again inside.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "database/fanout.h"

namespace {

using database::eachAtOnce;

TEST(EachAtOnce, EveryIndexOnceAndAllEndedOnReturn) {
  for (size_t n : {0, 1, 2, 7, 100}) {
    SCOPED_TRACE(n);
    std::vector<std::atomic<int>> runs(n);
    eachAtOnce(n, [&](size_t i) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      runs[i]++;
    });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
  }
}

TEST(EachAtOnce, CallsOverlap) {
  // Each call waits (up to 10 s) until another call is inside too: done one after
  // the other, no call would see a second.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::atomic<int> met{0};
  eachAtOnce(database::kFanOutWidth, [&](size_t) {
    std::unique_lock<std::mutex> lock(mu);
    ++inside;
    cv.notify_all();
    if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 2; })) met++;
  });
  EXPECT_EQ(met.load(), static_cast<int>(database::kFanOutWidth));
}

TEST(EachAtOnce, AThrowingCallIsThrownAfterTheOthersEnded) {
  std::atomic<int> ended{0};
  EXPECT_THROW(eachAtOnce(20,
                          [&](size_t i) {
                            if (i == 3) throw std::runtime_error("call 3");
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            ended++;
                          }),
               std::runtime_error);
  EXPECT_EQ(ended.load(), 19);
}

TEST(EachAtOnce, CallsThatFanOutAgainEnd) {
  std::atomic<int> inner{0};
  eachAtOnce(32, [&](size_t) { eachAtOnce(32, [&](size_t) { inner++; }); });
  EXPECT_EQ(inner.load(), 32 * 32);
}

}  // namespace
