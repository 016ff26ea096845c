// The one-shot timer: a cancel stops only a timer that still waits.
#include "orchestration/one_shot_timer.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "orchestration/orch_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using orchtest::FakeClock;
using orchtest::WaitUntil;

// The first timer is cancelled before it is due. The clock then moves 10s past its time, so the
// final count of 1 shows it never ran.
TEST(OneShotTimerThreaded, CancelStopsOnlyAWaitingTimer) {
  FakeClock clock;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  orchestration::OneShotTimer waiting("t1", clock, clock.Now() + 5s, [&] { runs++; });
  EXPECT_TRUE(waiting.Alive());
  EXPECT_TRUE(waiting.Cancel());
  EXPECT_FALSE(waiting.Alive());
  clock.Advance(10s);

  orchestration::OneShotTimer running("t2", clock, clock.Now() + 1s, [&] {
    runs++;
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  // Reaching the due time fires the second timer. Its procedure then blocks on release, so Cancel
  // is called while it runs and returns false.
  clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));
  EXPECT_FALSE(running.Cancel());
  EXPECT_TRUE(running.Alive());  // alive until the procedure returns
  release = true;
  // Finished turns true only once the procedure returns after release, and Alive then turns false.
  ASSERT_TRUE(WaitUntil([&] { return running.Finished(); }));
  EXPECT_FALSE(running.Alive());
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
