/*
 * Runs short bodies on a base::StoppableThread and checks what stop() does to a body in waitFor(),
 * to a later start() and to an idle object, with atomics carrying the results to the test thread.
 */
#include "base/stoppable_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

using namespace std::chrono_literals;

TEST(StoppableThread, AStopEndsTheBodysWaitAndJoinsIt) {
  base::StoppableThread t;
  std::atomic<int> steps{0};
  std::atomic<bool> cut{false};
  t.start([&] {
    while (!t.stopping()) {
      ++steps;
      // An hour: only the stop can end it.
      if (t.waitFor(1h)) cut = true;
    }
  });
  while (steps == 0) std::this_thread::yield();
  // The body has counted a step by now, so the stop cannot come before its loop and leave steps at
  // 0.
  t.stop();
  EXPECT_EQ(steps, 1);
  EXPECT_TRUE(cut);
  EXPECT_TRUE(t.stopping());
}

TEST(StoppableThread, RunsOneBodyAtATimeAndAgainAfterAStop) {
  base::StoppableThread t;
  std::atomic<int> bodies{0};
  const auto body = [&] {
    ++bodies;
    t.waitFor(1h);
  };
  t.start(body);
  t.start(body);  // one runs already: nothing
  t.stop();
  EXPECT_EQ(bodies, 1);
  t.start(body);
  EXPECT_FALSE(t.stopping());
  t.stop();
  EXPECT_EQ(bodies, 2);
}

TEST(StoppableThread, AWaitThatRunsOutIsNotAStop) {
  base::StoppableThread t;
  // Starts true, so the false expected below can only come from waitFor().
  std::atomic<bool> stopped{true};
  std::atomic<bool> done{false};
  t.start([&] {
    stopped = t.waitFor(1ms);
    done = true;
  });
  while (!done) std::this_thread::yield();  // the body ended by itself
  t.stop();
  EXPECT_FALSE(stopped);
  base::StoppableThread idle;
  idle.stop();  // nothing started: nothing to do
  EXPECT_FALSE(idle.stopping());
}

}  // namespace
