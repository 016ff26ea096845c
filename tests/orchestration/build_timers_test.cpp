// Build timers on a virtual clock: the DVR build timer, the watchdog with
// its fixed daily time, and the sleep monitor.
#include <gtest/gtest.h>

#include "orchestration/builder.hpp"
#include "orchestration/one_shot_timer.hpp"
#include "orchestration/orch_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using orchestration::Builder;
using orchtest::FakeClock;
using orchtest::FakeHost;
using orchtest::Json;
using orchtest::LogCapture;
using orchtest::WaitUntil;

orchestration::BuilderOptions Options(int offset_minutes = 0) {
  orchestration::BuilderOptions o;
  o.pass_pause = 0ms;
  o.sleep = [](std::chrono::duration<double>) {};
  o.local_offset_minutes = [offset_minutes](base::TimePoint) { return offset_minutes; };
  return o;
}

// 2024-01-14 00:00:00 UTC
const base::TimePoint kMidnight = base::TimePoint(std::chrono::seconds(1705190400));

class TimersThreaded : public ::testing::Test {
 protected:
  // True once a timed build has queued its batch.
  bool BuildQueued() { return !builder.Queue().Empty(); }

  LogCapture log;
  FakeHost host;
  FakeClock clock{kMidnight};
  orchestration::WebServerControl web;
  Builder builder{host, web, clock, Options()};
};

// Setting a zero delay is refused with that message, and nothing else changes. The DVR timer armed
// just before keeps running, and the expected build time stays what the 30 s timer gave it.
TEST_F(TimersThreaded, ZeroDelayArmsNothing) {
  builder.SetWatchdogTimer(86400);
  builder.SetDvrBuildTimer(30);
  const auto expected = builder.ExpectedBuildTime();
  EXPECT_EQ(builder.SetDvrBuildTimer(0), "DelaySecs=0.  DVR Build Timer not set!");
  EXPECT_TRUE(builder.DvrBuildTimerAlive());
  EXPECT_EQ(builder.ExpectedBuildTime(), expected);
}

// This follows the DVR timer through its whole life. With 82800 s the due text is the local time
// at kMidnight + 82800 s, while ExpectedBuildTime is 10 s later, at +82810 s.
TEST_F(TimersThreaded, DvrTimerFiresAfterRebuildDelayOnly) {
  const std::string due = builder.SetDvrBuildTimer(82800);
  EXPECT_EQ(due, base::LocalTimeStr(kMidnight + 82800s, true).text);
  EXPECT_EQ(builder.NextBuildTimeStr(), due);
  EXPECT_EQ(builder.NextBuildText(), due);
  EXPECT_TRUE(log.Has("THRD:SetDvrBuildTimer: Build time scheduled for " + due + "."));
  EXPECT_EQ(builder.ExpectedBuildTime(), kMidnight + 82810s);

  // One second short of the delay nothing may be queued, so this 20 ms wait must time out.
  clock.Advance(82799s);
  EXPECT_FALSE(WaitUntil([&] { return BuildQueued(); }, 20ms));
  EXPECT_TRUE(builder.DvrBuildTimerAlive());

  // The last second makes the timer fire, and its thread queues the batch.
  clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return BuildQueued(); }));
  // The timed build clears the expected time and holds the flag.
  EXPECT_FALSE(builder.ExpectedBuildTime().has_value());
  EXPECT_TRUE(builder.BusyFlag().IsHeld());
  // Once the timer thread has ended, the next-build text falls back to "Not Scheduled.".
  ASSERT_TRUE(WaitUntil([&] { return !builder.DvrBuildTimerAlive(); }));
  EXPECT_EQ(builder.NextBuildText(), "Not Scheduled.");
}

// The two timers exclude each other. Arming the DVR timer stops the watchdog, and after a full day
// only the DVR build runs, with no watchdog log line.
TEST_F(TimersThreaded, ArmingDvrTimerCancelsWatchdog) {
  builder.SetWatchdogTimer(86400);
  EXPECT_TRUE(builder.WatchdogTimerAlive());
  EXPECT_NE(builder.AutoBuildText(), "Not Scheduled.");
  builder.SetDvrBuildTimer(1200);
  EXPECT_FALSE(builder.WatchdogTimerAlive());
  EXPECT_EQ(builder.AutoBuildText(), "Not Scheduled.");

  clock.Advance(86400s);
  ASSERT_TRUE(WaitUntil([&] { return BuildQueued(); }));  // the DVR timer's build
  EXPECT_FALSE(log.Mentions("THRD:DoWDogBuildTimer"));
}

// When the watchdog fires it logs a warning and arms the DVR timer with a 100 ms delay. The
// expected time is then kMidnight + 86400 s + 100 ms + 10 s, and advancing 100 ms more queues the
// build.
TEST_F(TimersThreaded, WatchdogArmsDvrTimerWhenItFires) {
  const std::string due = builder.SetWatchdogTimer(86400);
  EXPECT_TRUE(log.Has("THRD:SetWDogBuildTimer: Auto Build time scheduled for " + due + "."));
  EXPECT_EQ(builder.ExpectedBuildTime(), kMidnight + 86410s);
  clock.Advance(86400s);
  ASSERT_TRUE(WaitUntil([&] { return log.Mentions("THRD:DoWDogBuildTimer"); }));
  EXPECT_TRUE(log.HasWarning("THRD:DoWDogBuildTimer: has fired. Where are the DVR's?"));
  ASSERT_TRUE(WaitUntil([&] { return builder.DvrBuildTimerAlive(); }));
  EXPECT_EQ(builder.ExpectedBuildTime(), kMidnight + 86400s + 100ms + 10s);
  clock.Advance(100ms);
  ASSERT_TRUE(WaitUntil([&] { return BuildQueued(); }));
}

// With StaticBuildTime "00:10" and offset 0, the watchdog fires 600 s after midnight instead of a
// day later. It is expected at 610 s and logs the daily-build warning instead of the missing-DVR
// one.
TEST_F(TimersThreaded, WatchdogWithFixedTimeLogsDailyBuild) {
  host.SetSetting("StaticBuildTime", "00:10");
  builder.SetWatchdogTimer(86400);
  EXPECT_EQ(builder.ExpectedBuildTime(), kMidnight + 600s + 10s);
  clock.Advance(600s);
  ASSERT_TRUE(WaitUntil([&] { return log.Mentions("THRD:DoWDogBuildTimer"); }));
  EXPECT_TRUE(log.HasWarning("THRD:DoWDogBuildTimer: Performing Daily Auto-Build"));
}

// The test holds the busy flag, so the first fired timer blocks waiting for it. Arming a second
// timer must not end that waiting thread, so both timers wait and log.
TEST_F(TimersThreaded, FiredTimerWaitingForFlagIsNotStoppedByANewOne) {
  ASSERT_TRUE(builder.BusyFlag().TryAcquire());
  builder.SetDvrBuildTimer(1);
  clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return log.Mentions("Waiting for SDResourceLock"); }));
  builder.SetDvrBuildTimer(1);
  clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return log.CountContaining("Waiting for SDResourceLock") == 2; }));
  // Both batches are queued, one after the other, as the flag comes free.
  builder.BusyFlag().Release();
  ASSERT_TRUE(WaitUntil([&] { return BuildQueued(); }));
  builder.Queue().Flush();
  builder.BusyFlag().Release();
  ASSERT_TRUE(WaitUntil([&] { return BuildQueued(); }));
}

// A Builder is destroyed while a fired DVR timer waits on the held flag, a watchdog is armed and
// the thread is running; its destructor must still finish.
TEST_F(TimersThreaded, DestructionEndsTimersWaitingForTheFlag) {
  auto b = std::make_unique<Builder>(host, web, clock, Options());
  ASSERT_TRUE(b->BusyFlag().TryAcquire());
  b->SetDvrBuildTimer(1);
  b->SetWatchdogTimer(86400);
  clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return log.Mentions("Waiting for SDResourceLock"); }));
  b->Start();
  b.reset();  // must not hang
  SUCCEED();
}

// --- Fixed daily build time -------------------------------------------------

struct StaticCase {
  // The StaticBuildTime text as the setting would hold it.
  const char* text;
  // Minutes added to UTC to get local time.
  int offset_minutes;
  // The local time of day that the current instant is made to have.
  int local_h, local_m, local_s;
  long long expected_secs;  // -1: not a time of day
};

// Each row traces StaticBuildDelay. "03:30" at 03:31:00 local gives 23 h 59 m to the next day's
// 03:30, while at exactly 03:30:00 it gives 0, so a time equal to now is not pushed a day.
// "23:59:40" at 23:59:00 gives 0, so the seconds of the text are not counted. 12:05am maps to
// 00:05 and 12:00 PM to noon. Hours above 23, a dot separator, "13:00 PM" and plain words are all
// rejected.
TEST(StaticBuildTime, DelayToNextOccurrence) {
  const StaticCase cases[] = {
      {"03:30", 0, 3, 29, 30, 30},
      {"03:30", 0, 3, 30, 0, 0},
      {"03:30", 0, 3, 31, 0, 23 * 3600 + 59 * 60},
      {"3:30", -300, 3, 29, 30, 30},
      {"03:30", 345, 23, 0, 0, 4 * 3600 + 30 * 60},
      {"3:30 PM", 0, 15, 0, 0, 1800},
      {"12:05am", 0, 0, 0, 0, 300},
      {"12:00 PM", 0, 11, 0, 0, 3600},
      {"23:59:40", 0, 23, 59, 0, 0},
      {"0:00", 0, 23, 59, 59, 1},
      {"25:00", 0, 1, 0, 0, -1},
      {"3.30", 0, 1, 0, 0, -1},
      {"13:00 PM", 0, 1, 0, 0, -1},
      {"soon", 0, 1, 0, 0, -1},
  };
  // The 250 ms added to each instant never shows in a result, so the delay counts whole seconds:
  // 03:29:30.25 gives 30 s. With offset 345, local 23:00 is UTC 17:15, and the next local 03:30 is
  // 4 h 30 m away.
  for (const auto& c : cases) {
    // A UTC instant whose local time (with the offset) is the wanted one, plus a fraction.
    const auto local = kMidnight + std::chrono::hours(c.local_h) + std::chrono::minutes(c.local_m) +
                       std::chrono::seconds(c.local_s) + 250ms;
    // Subtracting the offset turns the local instant back into UTC. For example, offset -300 and
    // local 03:29:30 give UTC 08:29:30.
    const auto now = local - std::chrono::minutes(c.offset_minutes);
    // The last argument is the fallback period. The delay is compared only for texts that parsed;
    // the others must give no value.
    const auto d = Builder::StaticBuildDelay(c.text, now, c.offset_minutes, 86400s);
    if (c.expected_secs < 0) {
      EXPECT_FALSE(d.has_value()) << c.text;
    } else {
      ASSERT_TRUE(d.has_value()) << c.text;
      EXPECT_EQ(*d, std::chrono::seconds(c.expected_secs))
          << c.text << " at " << c.local_h << ":" << c.local_m << ":" << c.local_s;
    }
  }
}

// A second Builder with offset -300 puts "03:30" at UTC 08:30, so from UTC 08:29:30 the watchdog
// is due 30 s later and expected at 08:30:10. An unparsable text falls back to the full 86400 s
// delay and logs that it is not a time of day.
TEST_F(TimersThreaded, WatchdogUsesLocalOffsetForFixedTime) {
  Builder west(host, web, clock, Options(-300));
  host.SetSetting("StaticBuildTime", "03:30");
  // Local 03:29:30 at UTC 08:29:30.
  clock.Set(kMidnight + 8h + 29min + 30s);
  west.SetWatchdogTimer(86400);
  EXPECT_EQ(west.ExpectedBuildTime(), kMidnight + 8h + 30min + 10s);
  host.SetSetting("StaticBuildTime", "half past three");
  west.SetWatchdogTimer(86400);
  EXPECT_EQ(west.ExpectedBuildTime(), clock.Now() + 86400s + 10s);
  EXPECT_TRUE(log.Mentions("StaticBuildTime 'half past three' is not a time of day"));
}

// --- Sleep monitor -----------------------------------------------------------

TEST_F(TimersThreaded, WakeNoticeAfterMoreThanTwoMinutes) {
  // The gap between two polls, and whether it must log a wake notice.
  struct Gap {
    std::chrono::seconds gap;
    bool warns;
  };
  // The first poll records the time that later polls measure from.
  builder.PollHook();
  // Only gaps strictly over 120 s warn: 120 s is quiet and 121 s warns. Each poll measures from
  // the one before it, so a short gap after long ones stays quiet.
  for (const Gap g : {Gap{120s, false}, Gap{121s, true}, Gap{130s, true}, Gap{1s, false}}) {
    log.Clear();
    clock.Advance(g.gap);
    builder.PollHook();
    EXPECT_EQ(log.Mentions("SVC_Actions: Woke from a"), g.warns) << g.gap.count();
  }
  clock.Advance(130s);
  log.Clear();
  builder.PollHook();
  // 130 s prints as 0:02:10, followed by the local time of the poll that noticed the gap.
  EXPECT_TRUE(log.HasWarning("SVC_Actions: Woke from a 0:02:10 sleep at " +
                             base::LocalTimeStr(clock.Now(), true).text + " "));

  // Switched off, the poll time is not kept: the next poll with the notice
  // on measures from the last poll that kept it.
  host.SetSetting("WakeNotify", false);
  clock.Advance(500s);
  builder.PollHook();
  EXPECT_FALSE(log.Mentions("Woke from a 0:08:20"));
  host.SetSetting("WakeNotify", true);
  // No time passes between these two polls, yet 500 s (0:08:20) is reported. That is the time
  // since the last poll made with the notice on.
  builder.PollHook();
  EXPECT_TRUE(log.Mentions("Woke from a 0:08:20 sleep"));
}

// With nothing expected, a poll arms no timer. With SleepMonitor on and HoldSleepers stopping the
// timer threads, a poll at exactly the expected time does nothing and one 1 us later starts a
// build.
TEST_F(TimersThreaded, SleepMonitorStartsBuildOnlyWhenStrictlyLate) {
  // Nothing expected: nothing happens.
  clock.Advance(1000s);
  builder.PollHook();
  EXPECT_FALSE(builder.DvrBuildTimerAlive());

  // A timer whose thread missed its time (as after a sleep): the clock is
  // moved on while the timer threads are held.
  host.SetSetting("SleepMonitor", true);
  builder.SetDvrBuildTimer(600);
  const auto expected = *builder.ExpectedBuildTime();
  clock.HoldSleepers(true);
  clock.Set(expected);
  builder.PollHook();
  EXPECT_FALSE(log.Mentions("Sleep Monitor"));
  clock.Set(expected + 1us);
  builder.PollHook();
  EXPECT_TRUE(
      log.HasWarning("SVC_Actions Sleep Monitor: Expected Build Time passed!  Starting Build... "));
  // The new timer moves the expected time 10.1 s ahead: the next poll is quiet.
  EXPECT_EQ(builder.ExpectedBuildTime(), expected + 1us + 100ms + 10s);
  log.Clear();
  builder.PollHook();
  EXPECT_FALSE(log.Mentions("Sleep Monitor"));

  // Turning the monitor off silences it even though time keeps passing.
  host.SetSetting("SleepMonitor", false);
  clock.Advance(60s);
  builder.PollHook();
  EXPECT_FALSE(log.Mentions("Sleep Monitor"));
}

}  // namespace
